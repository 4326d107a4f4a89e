/* A desktop support library for tests: its answers come from environment
   variables and every call is noted in the file FAKE_LANTHOR_LOG names. */

#include <stdio.h>
#include <stdlib.h>

static void fakeLanthorNote(const char* what, int value)
{
    const char* path = getenv("FAKE_LANTHOR_LOG");
    if (path) {
        FILE* file = fopen(path, "a");
        if (file) {
            fprintf(file, "%s %d\n", what, value);
            fclose(file);
        }
    }
}

__attribute__((constructor)) static void fakeLanthorLoaded(void)
{
    fakeLanthorNote("load", 0);
}

__attribute__((destructor)) static void fakeLanthorUnloaded(void)
{
    fakeLanthorNote("unload", 0);
}

int lanthor_getDefaultNuvrelPort(void)
{
    const char* value = getenv("FAKE_LANTHOR_DEFAULT_PORT");
    const int port = value ? atoi(value) : 8194;
    fakeLanthorNote("default", port);
    return port;
}

#ifndef FAKE_LANTHOR_WITHOUT_START
int lanthor_startNuvrel(int argument)
{
    const char* value = getenv("FAKE_LANTHOR_START_RESULT");
    fakeLanthorNote("start", argument);
    return value ? atoi(value) : 9000;
}
#endif
