#pragma once
// Failure reports: per-thread error stacks delivered to error-sink plug-ins.
// (Minimal first version: the signatures are final, the stack and sinks come later.)
#include "QzTypes.h"

class CQzModuleBase;

// Pushes an error element on the calling thread's stack and hands it to the sinks.
void QzReportError(bool flushFirst, uint32_t code, const char* description, uint32_t level,
                   CQzModuleBase* textOwner, const char* detailText, uint32_t detailNumber);

// Sends the calling thread's stack to the sinks and empties it.
void QzClearThreadErrorStack();

// Hands one text line to every sink.
void QzErrorSinkNotifyMessage(const char* text, const char* detailText, uint32_t detailNumber);

// The catch-all report: "FATAL: UNHANDLED EXCEPTION ON <file> LINE <line>", built only
// when a sink is loaded.
void QzReportFatal(const char* file, int line);
#define QZ_REPORT_FATAL() QzReportFatal(__FILE__, __LINE__)
