/* Times the C version of NRLMSISE-00 inside the nrlmsise00 package's extension module, which
 * exports the model's functions: gtd7d over the points of a file, as bench/atmosphere.py
 * writes them (doy, seconds, height km, latitude, longitude, local time, F10.7A, F10.7, Ap a
 * row of doubles). Prints the best nanoseconds per evaluation of `repeats` passes and the sum
 * of the densities (kg/m^3), which the caller checks against its own.
 *     cc -O2 nrlmsise00_peer.c -ldl -o peer && ./peer MODULE.so POINTS.bin REPEATS */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

struct flags {
    int switches[24];
    double sw[24];
    double swc[24];
};
struct ap_array {
    double a[7];
};
struct input {
    int year, doy;
    double sec, alt, g_lat, g_long, lst, f107A, f107, ap;
    struct ap_array *ap_a;
};
struct output {
    double d[9];
    double t[2];
};
typedef void (*model)(struct input *, struct flags *, struct output *);

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    model gtd7d = (model)dlsym(module, "gtd7d");
    if (!gtd7d) {
        fprintf(stderr, "no gtd7d\n");
        return 1;
    }
    FILE *f = fopen(argv[2], "rb");
    if (!f) return 1;
    fseek(f, 0, SEEK_END);
    long bytes = ftell(f);
    fseek(f, 0, SEEK_SET);
    size_t n = (size_t)bytes / (9 * sizeof(double));
    double *rows = malloc(n * 9 * sizeof(double));
    if (fread(rows, sizeof(double), 9 * n, f) != 9 * n) return 1;
    fclose(f);
    struct flags fl;
    fl.switches[0] = 0;
    for (int i = 1; i < 24; ++i) fl.switches[i] = 1;
    struct ap_array aps;
    int repeats = atoi(argv[3]);
    double best = 1e30, sum = 0.0;
    for (int r = 0; r < repeats; ++r) {
        double start = now(), s = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double *p = rows + 9 * i;
            struct input in = {0, (int)p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], &aps};
            struct output out;
            gtd7d(&in, &fl, &out);
            s += out.d[5];
        }
        double elapsed = now() - start;
        if (elapsed < best) best = elapsed;
        sum = s * 1e3;
    }
    printf("%.6g %.17g\n", best / n * 1e9, sum);
    return 0;
}
