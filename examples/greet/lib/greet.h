#ifndef GREET_H
#define GREET_H

/* Writes a greeting for `name` into `buf` and returns `buf`. */
char* greet(char* buf, unsigned long size, const char* name);

#endif
