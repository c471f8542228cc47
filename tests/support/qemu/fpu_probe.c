/* One floating-point multiply. Built for the hard-float ABI it holds FPU
 * instructions, which the box's core (no FPU, no kernel emulator) cannot
 * run; built soft-float it must print 4.500000 on the same emulator. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    volatile double x = atof(argc > 1 ? argv[1] : "1.5");
    printf("%f\n", x * 3.0);
    return 0;
}
