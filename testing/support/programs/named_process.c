/* A process that gives itself the short name it is handed (what the kernel
   shows in /proc/<pid>/comm), says so with one byte on its standard output,
   and waits until its standard input closes: when the test that started it
   lets go or ends. */
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2 || prctl(PR_SET_NAME, argv[1], 0, 0, 0) != 0) return 2;
    if (write(1, "r", 1) != 1) return 3;
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
