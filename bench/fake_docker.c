/* Stands in for the docker tool in the benchmark: prints a listing of 50
   containers in the shape "container ls --format" gives and exits 0, at the
   lowest cost a program can have (built static, one write). */
#include <string.h>
#include <unistd.h>

enum { line_count = 50 };

int main(void) {
  static char text[line_count * 48];
  size_t used = 0;
  for (int i = 0; i < line_count; ++i) {
    static const char front[] = "'hello-world bench-container-";
    memcpy(text + used, front, sizeof front - 1);
    used += sizeof front - 1;
    text[used++] = (char)('0' + i / 10);
    text[used++] = (char)('0' + i % 10);
    text[used++] = '\'';
    text[used++] = '\n';
  }
  const char* at = text;
  while (used > 0) {
    ssize_t n = write(STDOUT_FILENO, at, used);
    if (n <= 0) return 1;
    at += n;
    used -= (size_t)n;
  }
  return 0;
}
