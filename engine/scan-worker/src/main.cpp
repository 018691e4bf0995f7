#include <ov_worker/worker.hpp>

#include <unistd.h>

// Detached threads may still be reading standard input: leave without
// running destructors under them.
int main(int argc, char** argv) { ::_exit(ov_worker::main(argc, argv)); }
