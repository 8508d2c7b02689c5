/*
 * Records how a file ended, cutting its reason to 639 bytes.
 */
#include "frontend/reporting/fileresult.h"

void CFileResult::Fail(EFileStatus nStatus, const char* pszReason) {
    m_nStatus = nStatus;
    if (pszReason != NULL) snprintf(m_szReason, sizeof m_szReason, "%s", pszReason);
}
