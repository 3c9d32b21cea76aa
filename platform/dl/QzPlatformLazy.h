#pragma once
/* Shared libraries loaded on their first call. Their functions are stubs written at
   build time (tools/lazy_stubs.py, wired by cmake/QzLazy.cmake), so the program starts
   without mapping and relocating the window toolkit, the HTTP client and the sound file
   library; the first call of any of their functions opens the library. C, because the
   stubs are C. */
#ifdef __cplusplus
extern "C" {
#endif

/* One generated set of stubs. */
typedef struct QzLazyStubs {
    const char* const* libraries; /* SONAMEs, opened with dlopen */
    unsigned libraryCount;
    void** handles;                 /* per library, filled when first opened */
    const char* names;              /* the functions' names, each ended by NUL */
    const unsigned* nameAt;         /* per stub: offset of its name in names */
    const unsigned char* libraryOf; /* per stub: its library */
    void** table;                   /* per stub: the function, filled when first called */
    unsigned count;
} QzLazyStubs;

/* The address of stub `index`'s function, which it also stores in the table. Opens the
   library when needed. A library or function that cannot be found ends the program with
   a message on standard error: a call has nowhere to go. */
void* QzPlatformLazyResolve(const QzLazyStubs* stubs, unsigned index);

#ifdef __cplusplus
}
#endif
