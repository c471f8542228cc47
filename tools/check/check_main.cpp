/*
 * Hands the command line to check::run and exits with its code.
 */
#include "check/check.h"

int main(int argc, char** argv) {
    return check::run(argc, argv);
}
