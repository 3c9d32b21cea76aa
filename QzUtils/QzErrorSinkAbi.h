#ifndef QZ_ERROR_SINK_ABI_H
#define QZ_ERROR_SINK_ABI_H
/*
 * The interface between the program and an error-sink plug-in: a shared library that
 * exports
 *
 *     IQzErrorSink* QzGetErrorSink(void);
 *
 * with C linkage. The program calls it once after loading the library; a null result
 * unloads the library again. The sink's operations may be called from any thread of the
 * program, also at once from several; the records they receive live only for the call.
 * Release is the last call the sink receives before the library is unloaded.
 *
 * Plug-ins are listed only in the machine's registry hive (string values under
 * "Software\ErrorSinks\ErrorSinks", each an absolute library path); see
 * platform/registry/QzRegistryStore.h.
 *
 * Plain C, so that a sink can be written in C or C++.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calendar time of a report, local time. */
typedef struct QzSystemTime {
    uint16_t wYear;
    uint16_t wMonth;     /* 1-12 */
    uint16_t wDayOfWeek; /* 0 = Sunday */
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
} QzSystemTime;

/* One failure report. Text fields may be null. */
typedef struct QzErrorStackElement {
    uint32_t code;
    char* description; /* the reporter's own text */
    uint32_t level;
    char* text; /* the code's text found by look-up */
    char* moduleName;
    char* detailText;
    uint32_t detailNumber;
    struct QzErrorStackElement* next; /* the next (later) report of the same stack */
    uint32_t threadId;
    uint32_t processId;
    uint32_t serial; /* of the stack it was reported into */
    QzSystemTime time;
} QzErrorStackElement;

/* The reports of one thread, oldest first. */
typedef struct QzErrorStackRecord {
    uint32_t count;
    QzErrorStackElement* first;
    uint32_t threadId;
    uint32_t processId;
    uint32_t serial;
} QzErrorStackRecord;

typedef struct IQzErrorSink IQzErrorSink;

/* The operations of a sink, in this order. */
typedef struct IQzErrorSinkVtbl {
    void (*Release)(IQzErrorSink* self);
    void (*Reserved)(IQzErrorSink* self); /* never called */
    void (*Message)(IQzErrorSink* self, const char* text, const char* detailText, uint32_t detailNumber);
    void (*Element)(IQzErrorSink* self, const QzErrorStackElement* element);
    void (*Stack)(IQzErrorSink* self, const QzErrorStackRecord* stack);
} IQzErrorSinkVtbl;

struct IQzErrorSink {
    const IQzErrorSinkVtbl* vtbl;
};

typedef IQzErrorSink* (*QzGetErrorSinkFunction)(void);

#define QZ_ERROR_SINK_EXPORT "QzGetErrorSink"

#ifdef __cplusplus
}
#endif

#endif
