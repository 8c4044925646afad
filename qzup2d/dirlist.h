/*
 * The directory list of a synchronised directory: the subdirectories to
 * create and the files to fetch, one line each.
 *
 * DESIGN: the list is the body of the directory's download. It is renamed
 * from the holding file into the directory as "filelist.dat" and read
 * back through the holding file's own descriptor, never reopened by its
 * name, then removed. The first line names the server's directory; each
 * further line is a type character, a blank and an entry name below the
 * directory ("d": a subdirectory to create, anything else: a file to
 * fetch). Entry names are resolved from the directory's descriptor with
 * install_open_parent() (install.h), never following a symbolic link: a
 * name that is empty, absolute, contains a NUL byte or a ".." component,
 * ends nowhere (".") or runs through a link or a non-directory is logged
 * "Invalid directory list to update %s.\n" and skipped, and so is a file
 * or subdirectory name that is itself a symbolic link. A file's place is
 * checked before its download and resolved again after it, at install
 * time, so that a link swapped in meanwhile is found. Downloads start
 * ahead of their turn (up to webdb_download_pipeline under way, at least
 * the next one while a file is installed); every line is still handled,
 * logged and installed in list order, each file's success line after its
 * own syncs and before the next file's messages.
 *
 * Main thread only, within a pass.
 */
#ifndef QZ_DIRLIST_H
#define QZ_DIRLIST_H

#include <stdio.h>

#include "qzup2d/update.h"

/* Processes the directory list of the directory instance `instance`,
 * open as `list` (the holding file, read from its start; the caller
 * closes it) and lying as "filelist.dat" in `dir`, the open destination
 * directory: creates the subdirectories it names, downloads and installs
 * its files, then removes "filelist.dat" from `dir`. A list without a
 * first line creates nothing; a null `list` is logged as one that cannot
 * be opened. */
void update_directory_list(update_instance *instance, FILE *list, int dir);

#endif
