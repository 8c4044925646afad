/* The executable's entry: everything happens in main_run() (main.cpp). */
#include "qzup2d/main.h"

int main(int argc, char **argv)
{
    return main_run(argc, argv);
}
