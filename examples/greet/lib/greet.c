/*
 * Formats the greeting with snprintf, which truncates it to fit `size`.
 */
#include "greet.h"

#include <stdio.h>

char *greet(char *buf, unsigned long size, const char *name) {
  snprintf(buf, size, "hello, %s", name);
  return buf;
}
