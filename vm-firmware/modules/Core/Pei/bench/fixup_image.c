/* An image for the relocation benchmark: a table of 50,000 pointers, each of which needs a 64-bit base
   relocation (DIR64) wherever the image is loaded. */
static char anchor[16];

#define P1 &anchor[0],
#define P5 P1 P1 P1 P1 P1
#define P10 P5 P5
#define P50 P10 P10 P10 P10 P10
#define P100 P50 P50
#define P500 P100 P100 P100 P100 P100
#define P1000 P500 P500
#define P5000 P1000 P1000 P1000 P1000 P1000
#define P10000 P5000 P5000
#define P50000 P10000 P10000 P10000 P10000 P10000

void* const table[50000] = {P50000};

unsigned long long EfiMain(void* file, void* services) {
    return (unsigned long long)table[file == services];
}
