/*
 * webdb_fetch: fetches one file answer through libwebdb and prints it.
 *
 *   webdb_fetch URL_PREFIX API CACHE_DIR
 *
 * URL_PREFIX is the download address up to the API name, for example
 * "http://127.0.0.1:8080/webadmin/webdb/download.php?api="; the answer of
 * API is requested with "up2darg=instance" and cached in CACHE_DIR. Prints
 * the configinfo line, then one line per row: its byte count and its
 * bytes, with every byte outside printable ASCII as \xHH. Exits 0 on
 * success, 1 with libwebdb's error text on standard error otherwise.
 *
 * Build against an installed libwebdb:
 *   cc -std=c11 webdb_fetch.c $(pkg-config --cflags --libs libwebdb)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libwebdb.h>

static void print_bytes(const char *text, int length)
{
    for (int i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c < 0x7f && c != '\\')
            putchar(c);
        else
            printf("\\x%02x", c);
    }
}

/* File contents may hold NUL bytes: the length-aware row callback gets the
 * byte count of every field. */
static int print_row(void *data, char **row, int *rowlength)
{
    int *rows = data;
    for (int i = 0; row[i] != NULL; i++) {
        printf("%s%d ", i ? "\t" : "", rowlength[i]);
        print_bytes(row[i], rowlength[i]);
    }
    putchar('\n');
    (*rows)++;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s URL_PREFIX API CACHE_DIR\n", argv[0]);
        return 2;
    }
    libwebdb_global_init(LIBWEBDB_CURL_GLOBAL_INIT);
    libwebdb_env *env = libwebdb_env_init("example",
                                          LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, argv[1],
                                          LIBWEBDB_ENV_DISKCACHE_DIRECTORY, argv[3],
                                          LIBWEBDB_ENV_IO_TIMEOUT, 30,
                                          LIBWEBDB_ENV_CONNECT_TIMEOUT, 10,
                                          LIBWEBDB_ENV_EOL);
    if (env == NULL) {
        fprintf(stderr, "libwebdb_env_init failed\n");
        return 1;
    }
    int rows = 0;
    libwebdb_object *obj = libwebdb_init(env, argv[2],
                                         LIBWEBDB_OPTION_API_ARGUMENT, "up2darg=instance",
                                         LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION, print_row,
                                         LIBWEBDB_OPTION_CALLBACK_DATA, &rows,
                                         LIBWEBDB_OPTION_EOL);
    int status = 1;
    if (obj == NULL) {
        fprintf(stderr, "libwebdb_init failed\n");
    } else if (libwebdb_download(obj) != 0) {
        fprintf(stderr, "download failed: %s\n", libwebdb_error(obj));
    } else {
        char *configinfo = libwebdb_get_configinfo(obj);
        if (configinfo != NULL) {
            printf("configinfo ");
            print_bytes(configinfo, (int)strlen(configinfo));
            putchar('\n');
            free(configinfo);
        }
        printf("rows %d\n", rows);
        status = 0;
    }
    libwebdb_free(obj);
    libwebdb_env_free(env);
    libwebdb_global_cleanup();
    return status;
}
