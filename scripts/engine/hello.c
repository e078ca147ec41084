/* The program of the test engine's hello-world image. It prints a greeting
 * and ends; with the argument "wait" it then stays up until SIGTERM, for
 * tests that need a running container. */
#include <signal.h>
#include <string.h>
#include <unistd.h>

static void leave(int sig) {
  (void)sig;
  _exit(0);
}

int main(int argc, char **argv) {
  static const char greeting[] = "Hello from Docker!\n";
  if (write(1, greeting, sizeof greeting - 1) < 0) return 1;
  if (argc > 1 && strcmp(argv[1], "wait") == 0) {
    signal(SIGTERM, leave);
    for (;;) pause();
  }
  return 0;
}
