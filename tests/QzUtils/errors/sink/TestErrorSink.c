/* An error-sink plug-in in plain C: it keeps what it receives for the tests. */
#include <pthread.h>
#include <string.h>

#include "QzUtils/QzErrorSinkAbi.h"
#include "tests/QzUtils/errors/sink/TestErrorSink.h"

#define EXPORT __attribute__((visibility("default")))

static TestErrorSinkLog g_log;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static void Copy(char* to, size_t size, const char* from)
{
    if (from == NULL)
        from = "";
    strncpy(to, from, size - 1);
    to[size - 1] = '\0';
}

static void SinkRelease(IQzErrorSink* self)
{
    (void)self;
    pthread_mutex_lock(&g_lock);
    g_log.releases++;
    pthread_mutex_unlock(&g_lock);
}

static void SinkReserved(IQzErrorSink* self)
{
    (void)self;
}

static void SinkMessage(IQzErrorSink* self, const char* text, const char* detail, uint32_t number)
{
    (void)self;
    pthread_mutex_lock(&g_lock);
    g_log.messages++;
    Copy(g_log.lastMessage, sizeof(g_log.lastMessage), text);
    Copy(g_log.lastMessageDetail, sizeof(g_log.lastMessageDetail), detail);
    g_log.lastDetailNumber = number;
    pthread_mutex_unlock(&g_lock);
}

static void SinkElement(IQzErrorSink* self, const QzErrorStackElement* element)
{
    (void)self;
    pthread_mutex_lock(&g_lock);
    g_log.elements++;
    g_log.lastCode = element->code;
    g_log.lastLevel = element->level;
    Copy(g_log.lastText, sizeof(g_log.lastText), element->text);
    Copy(g_log.lastDescription, sizeof(g_log.lastDescription), element->description);
    pthread_mutex_unlock(&g_lock);
}

static void SinkStack(IQzErrorSink* self, const QzErrorStackRecord* stack)
{
    (void)self;
    pthread_mutex_lock(&g_lock);
    g_log.stacks++;
    g_log.lastStackCount = stack->count;
    pthread_mutex_unlock(&g_lock);
}

static const IQzErrorSinkVtbl g_vtbl = {SinkRelease, SinkReserved, SinkMessage, SinkElement, SinkStack};
static IQzErrorSink g_sink = {&g_vtbl};

EXPORT IQzErrorSink* QzGetErrorSink(void)
{
    return &g_sink;
}

EXPORT TestErrorSinkLog* TestErrorSinkGetLog(void)
{
    return &g_log;
}
