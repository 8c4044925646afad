/* The executable's entry: everything happens in main_run() (qzup2d/main.cpp). */
#include "qzup2d/main.h"

int main(int argc, char **argv)
{
    return main_run(argc, argv);
}
