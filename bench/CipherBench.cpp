// Lands with the cipher unit.
#include <benchmark/benchmark.h>
BENCHMARK_MAIN();
