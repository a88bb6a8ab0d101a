/*
 * Prints a greeting for the first argument, or "world" without one.
 */
#include <stdio.h>

#include "greet.h"

int main(int argc, char **argv) {
  char buf[256];
  puts(greet(buf, sizeof buf, argc > 1 ? argv[1] : "world"));
  return 0;
}
