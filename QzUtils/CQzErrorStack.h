#pragma once
// Failure reports: per-thread error stacks delivered to error-sink plug-ins.
//
// A failing framework function pushes an element (code, texts, thread, time) on its
// thread's stack with QzReportError, which also hands the element to every sink at once.
// The whole stack goes to the sinks and is emptied whenever the thread finishes a piece
// of work (QzClearThreadErrorStack) and when it ends. Catch-all handlers send one FATAL
// line (QZ_REPORT_FATAL), built only while a sink is loaded.
//
// Sinks are plug-ins (QzErrorSinkAbi.h) listed in the machine's registry hive only.
#include "QzUtils/QzErrorSinkAbi.h"
#include "QzUtils/QzTypes.h"

class CQzModuleBase;

// One thread's stack. Only its own thread touches it.
class CQzErrorStack : public QzErrorStackRecord
{
  public:
    using STQzErrorStackElement = QzErrorStackElement;

    // The process-wide empty element (code 0, level 1) that answers for a missing one.
    static const STQzErrorStackElement* GetEmptyElement();

    // The last (newest) element, or the empty element.
    const STQzErrorStackElement* GetLast() const;
    // The element at index (0 = oldest), or the empty element.
    const STQzErrorStackElement* GetAt(uint32_t index) const;
};

// Pushes an error element on the calling thread's stack and hands it to the sinks.
// code 0xFFFFFFFF takes the code of the stack's last element and level 0 its level
// (code 0 and level 1 on an empty stack); both are read before the flush. The code's
// text comes from textOwner's tables, then the current module's, then (for codes of
// facility 7) the platform's text of the low 16 bits.
void QzReportError(bool flushFirst, uint32_t code, const char* description, uint32_t level,
                   CQzModuleBase* textOwner, const char* detailText, uint32_t detailNumber);

// The calling thread's stack, created on first use; null when none can be made.
CQzErrorStack* QzGetThreadErrorStack();

// Sends the calling thread's stack to the sinks and empties it.
void QzClearThreadErrorStack();

// QzClearThreadErrorStack, then frees the calling thread's stack.
void QzFreeThreadErrorStack();

// The text id the module's code map gives the code; 0 when there is none.
uint32_t QzFindErrorText(CQzModuleBase* module, uint32_t code);

// Delivery of one notification to every sink, in loading order.
void QzErrorSinkNotifyErrorStack(const CQzErrorStack* stack);
void QzErrorSinkNotifyErrorStackElement(const CQzErrorStack::STQzErrorStackElement* element);
// Hands one text line to every sink.
void QzErrorSinkNotifyMessage(const char* text, const char* detailText, uint32_t detailNumber);

// The key of the sink list in the machine hive (default "Software\ErrorSinks\ErrorSinks");
// null keeps it.
void QzErrorSinkSetRegistryPath(const char* path);

// Loads the sink named by the first string value of the sink-list key of the machine
// hive (an absolute library path). Runs once until QzErrorSinkExit.
void QzErrorSinkInit();

// Releases every sink: its Release, then its library is unloaded. Not to be called
// from inside a sink.
void QzErrorSinkExit();

// Appends a sink that lives in the program itself (no library to unload); it receives
// Release from QzErrorSinkExit. False when the record cannot be made.
bool QzErrorSinkAdd(IQzErrorSink* sink);

// True once a sink has been loaded or added (and until QzErrorSinkExit).
bool QzErrorSinkLoaded();

// The catch-all report: "FATAL: UNHANDLED EXCEPTION ON <file> LINE <line>", built only
// when a sink is loaded.
void QzReportFatal(const char* file, int line);
#define QZ_REPORT_FATAL() QzReportFatal(__FILE__, __LINE__)

// The local calendar time, with milliseconds.
void QzGetLocalTime(QzSystemTime* time);
