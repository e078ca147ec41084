/* Hands a listening TCP socket on 127.0.0.1 to a daemon the way systemd's
 * socket activation does: binds a port that the kernel picks, writes its
 * number to PORTFILE, and runs COMMAND with the socket as descriptor 3 and
 * LISTEN_FDS=1, LISTEN_PID set to its own process id (exec keeps it).
 * The test engine takes it as `dockerd -H fd://`; the socket stays in the
 * network namespace where it was made, even when the daemon moves to one of
 * its own. Usage: test-engine-listen PORTFILE COMMAND [ARG...] */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int fail(const char *what) {
  perror(what);
  return 1;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORTFILE COMMAND [ARG...]\n", argv[0]);
    return 1;
  }
  /* Without SOCK_CLOEXEC: the socket is meant to cross the exec. */
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("socket");
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) return fail("bind");
  if (listen(fd, 128) != 0) return fail("listen");
  socklen_t len = sizeof addr;
  if (getsockname(fd, (struct sockaddr *)&addr, &len) != 0) return fail("getsockname");

  /* The port file appears whole or not at all. */
  char tmp[4096];
  if (snprintf(tmp, sizeof tmp, "%s.new", argv[1]) >= (int)sizeof tmp) {
    fprintf(stderr, "%s: path too long\n", argv[1]);
    return 1;
  }
  FILE *out = fopen(tmp, "w");
  if (out == NULL) return fail(tmp);
  fprintf(out, "%u\n", (unsigned)ntohs(addr.sin_port));
  if (fclose(out) != 0) return fail(tmp);
  if (rename(tmp, argv[1]) != 0) return fail(argv[1]);

  if (fd != 3) {
    if (dup2(fd, 3) != 3) return fail("dup2");
    close(fd);
  }
  char pid[32];
  snprintf(pid, sizeof pid, "%ld", (long)getpid());
  setenv("LISTEN_FDS", "1", 1);
  setenv("LISTEN_PID", pid, 1);
  unsetenv("LISTEN_FDNAMES");
  execvp(argv[2], argv + 2);
  return fail(argv[2]);
}
