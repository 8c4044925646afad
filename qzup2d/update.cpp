/*
 * The file updater (see update.h).
 */
#include "qzup2d/update.h"

int update_init(const configuration *)
{
    return 0;
}

void update_terminate() {}

int update_run()
{
    return 0;
}

int update_installed_count()
{
    return 0;
}
