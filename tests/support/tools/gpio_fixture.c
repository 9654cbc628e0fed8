/* Stand-in for a GPIO line tool: appends one line to the file named by its first argument,
   holding its other arguments separated by single blanks. */
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* out = fopen(argv[1], "a");
  if (out == NULL) return 1;
  for (int i = 2; i < argc; ++i) fprintf(out, "%s%s", i > 2 ? " " : "", argv[i]);
  fputc('\n', out);
  return fclose(out) == 0 ? 0 : 1;
}
