#include "CQzErrorStack.h"

void QzReportError(bool, uint32_t, const char*, uint32_t, CQzModuleBase*, const char*, uint32_t) {}

void QzClearThreadErrorStack() {}

void QzErrorSinkNotifyMessage(const char*, const char*, uint32_t) {}

void QzReportFatal(const char*, int) {}
