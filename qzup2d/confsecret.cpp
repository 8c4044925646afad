/*
 * The password-exposure warning (see confsecret.h).
 */
#include "qzup2d/confsecret.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/alloc.h"
#include "lib/qzlog.h"
#include "lib/settings.h"
#include "libwebdb/libwebdb.h"
#include "qzup2d/modules.h"

namespace {

/* A host or URL whose user information holds a password: masking it
 * changes it. */
bool holds_url_password(const std::string &value)
{
    malloc_text masked(libwebdb_mask_url(value.c_str()));
    // A null result from the masking counts as no password, so such a value is left out of the
    // report.
    return masked && value != masked.get();
}

bool sets_password(const setting_row &row, const configuration_item &item)
{
    // The size test must come first, as it keeps tokens[1] in range here and below; an empty value
    // exposes nothing.
    if (item.tokens.size() < 2 || item.tokens[1].empty())
        return false;
    // Under this flag any non-empty value counts; other rows must show a password inside a URL.
    if (row.flags & SETTING_SECRET)
        return true;
    return holds_url_password(item.tokens[1]);
}

// Looks only at the read bit for others: mode 0644 gives true, 0640 false. A file that stat()
// cannot examine gives false.
bool readable_by_others(const std::string &file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

} // namespace

std::vector<std::string> confsecret_exposed_files(const configuration *config)
{
    std::vector<std::string> files;
    if (!config)
        return files;
    for (const setting_table *table : daemon_settings_tables())
        settings_for_each_row(*table, [&](const setting_row &row) {
            // Leaves only the lambda, so the walk goes on with the next row.
            if (!(row.flags & (SETTING_SECRET | SETTING_MAY_HOLD_SECRET)))
                return;
            auto lines = config->tree.find(row.name);
            if (lines == config->tree.end())
                return;
            for (const configuration_item &item : lines->second) {
                if (item.file.empty() || !sets_password(row, item))
                    continue;
                // Several passwords in one file yield one entry, placed where the first was met.
                if (std::find(files.begin(), files.end(), item.file) != files.end())
                    continue;
                if (readable_by_others(item.file))
                    files.push_back(item.file);
            }
        });
    return files;
}

// A null `config` yields an empty list, hence no message.
void confsecret_report(const configuration *config)
{
    for (const std::string &file : confsecret_exposed_files(config))
        qzlog_send(QZLOG_ERROR,
                   "Configuration file %s holds a password and is readable by other users.\n",
                   file.c_str());
}
