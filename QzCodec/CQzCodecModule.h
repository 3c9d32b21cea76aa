#pragma once
// The voice library's framework module: sets the packet coder's quality hints at start.
#include "QzUtils/CQzLock.h"
#include "QzUtils/CQzModuleBase.h"

class CQzCodecModule : public CQzModuleBase
{
  public:
    CQzCodecModule();
    // Full-quality GSM and the longest CELP codebook search.
    bool OnStart() override;

  private:
    CQzLock m_lock;
};

// The process-wide codec module (null until the application sets it; not counted).
CQzCodecModule* QzGetCodecModule();
void QzSetCodecModule(CQzCodecModule* module);

// The voice library adds no error codes or texts: both tables are empty.
extern const QzErrorCodeEntry g_qzCodecErrorCodes[];
extern const QzErrorTextEntry g_qzCodecErrorTexts[];
