#ifndef TEST_ERROR_SINK_H
#define TEST_ERROR_SINK_H
/* What the test sink plug-in has received; read by the tests through its export
 * "TestErrorSinkGetLog". */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TestErrorSinkLog {
    int messages;
    int elements;
    int stacks;
    int releases;
    uint32_t lastCode;
    uint32_t lastLevel;
    uint32_t lastDetailNumber;
    uint32_t lastStackCount;
    char lastText[512];
    char lastDescription[256];
    char lastMessage[512];
    char lastMessageDetail[128];
} TestErrorSinkLog;

typedef TestErrorSinkLog* (*TestErrorSinkLogFunction)(void);

#ifdef __cplusplus
}
#endif

#endif
