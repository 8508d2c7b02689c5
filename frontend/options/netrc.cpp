#include "frontend/options/netrc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

void WipeBytes(char* pText, size_t nLength) {
    volatile char* p = pText;
    for (size_t i = 0; i < nLength; ++i) p[i] = '\0';
}

int IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int SameNoCase(const char* pszA, const char* pszB) {
    for (;; ++pszA, ++pszB) {
        char a = *pszA >= 'A' && *pszA <= 'Z' ? static_cast<char>(*pszA - 'A' + 'a') : *pszA;
        char b = *pszB >= 'A' && *pszB <= 'Z' ? static_cast<char>(*pszB - 'A' + 'a') : *pszB;
        if (a != b) return 0;
        if (a == '\0') return 1;
    }
}

/// Reads the netrc text token by token.
class CNetrcReader {
public:
    CNetrcReader(const char* pszText, size_t nText) : m_pszText(pszText), m_nText(nText), m_nAt(0) {}

    /// The next token into pszToken (nToken bytes); yields 0 at the end.
    /// *pbTooLong is set when it did not fit (it is cut).
    int Next(char* pszToken, size_t nToken, int* pbTooLong) {
        while (m_nAt < m_nText && IsSpace(m_pszText[m_nAt])) ++m_nAt;
        if (m_nAt >= m_nText) return 0;
        size_t nOut = 0;
        *pbTooLong = 0;
        int bQuoted = m_pszText[m_nAt] == '"';
        if (bQuoted) ++m_nAt;
        while (m_nAt < m_nText) {
            char c = m_pszText[m_nAt];
            if (bQuoted ? c == '"' : IsSpace(c)) break;
            if (bQuoted && c == '\\' && m_nAt + 1 < m_nText) c = m_pszText[++m_nAt];
            ++m_nAt;
            if (nOut + 1 < nToken) {
                pszToken[nOut++] = c;
            } else {
                *pbTooLong = 1;
            }
        }
        if (bQuoted && m_nAt < m_nText) ++m_nAt;
        pszToken[nOut] = '\0';
        return 1;
    }

    /// Passes over a macro's lines: up to the first empty line.
    void SkipMacro() {
        while (m_nAt < m_nText && m_pszText[m_nAt] != '\n') ++m_nAt;
        while (m_nAt < m_nText) {
            size_t nLine = m_nAt + 1;
            size_t nEnd = nLine;
            while (nEnd < m_nText && m_pszText[nEnd] != '\n') ++nEnd;
            m_nAt = nEnd;
            int bEmpty = 1;
            for (size_t i = nLine; i < nEnd; ++i)
                if (m_pszText[i] != '\r') bEmpty = 0;
            if (bEmpty) break;
        }
    }

private:
    const char* m_pszText;
    size_t m_nText;
    size_t m_nAt;
};

}  // namespace

CNetrcEntry::CNetrcEntry() : m_bLogin(0), m_bPassword(0), m_bTooLong(0) {
    m_szLogin[0] = m_szPassword[0] = '\0';
}

CNetrcEntry::~CNetrcEntry() {
    Clear();
}

void CNetrcEntry::Clear() {
    WipeBytes(m_szPassword, sizeof m_szPassword);
    m_szLogin[0] = '\0';
    m_bLogin = m_bPassword = m_bTooLong = 0;
}

int FindNetrcEntry(const char* pszText, size_t nText, const char* pszHost, const char* pszLogin,
                   CNetrcEntry* pEntry) {
    CNetrcReader reader(pszText, nText);
    char szToken[kArgBuffer];
    CNetrcEntry current;
    CNetrcEntry fallback;
    int bFallback = 0;
    int bFound = 0;
    // Within an entry: 1 for a machine of this host, 2 for a default, 0 for
    // another machine or before the first entry.
    int nIn = 0;
    int bTooLong = 0;
    pEntry->Clear();
    for (;;) {
        int bMore = reader.Next(szToken, sizeof szToken, &bTooLong);
        int bEntryEnds = !bMore || strcmp(szToken, "machine") == 0 || strcmp(szToken, "default") == 0;
        if (bEntryEnds && nIn != 0 && (pszLogin == NULL || (current.m_bLogin && strcmp(current.m_szLogin,
                                                                                        pszLogin) == 0))) {
            CNetrcEntry* pTo = nIn == 1 ? pEntry : &fallback;
            if (nIn == 1 || !bFallback) {
                memcpy(pTo->m_szLogin, current.m_szLogin, sizeof current.m_szLogin);
                memcpy(pTo->m_szPassword, current.m_szPassword, sizeof current.m_szPassword);
                pTo->m_bLogin = current.m_bLogin;
                pTo->m_bPassword = current.m_bPassword;
                pTo->m_bTooLong = current.m_bTooLong;
            }
            if (nIn == 1) {
                bFound = 1;
                break;
            }
            bFallback = 1;
        }
        if (!bMore) break;
        if (bEntryEnds) {
            current.Clear();
            nIn = 2;
            if (strcmp(szToken, "machine") == 0) {
                int bName = reader.Next(szToken, sizeof szToken, &bTooLong);
                nIn = bName && !bTooLong && SameNoCase(szToken, pszHost) ? 1 : 0;
            }
        } else if (strcmp(szToken, "login") == 0 || strcmp(szToken, "password") == 0) {
            int bLogin = szToken[0] == 'l';
            char* pszTo = bLogin ? current.m_szLogin : current.m_szPassword;
            if (!reader.Next(pszTo, kArgBuffer, &bTooLong)) break;
            if (bTooLong) current.m_bTooLong = 1;
            (bLogin ? current.m_bLogin : current.m_bPassword) = 1;
        } else if (strcmp(szToken, "account") == 0) {
            reader.Next(szToken, sizeof szToken, &bTooLong);
        } else if (strcmp(szToken, "macdef") == 0) {
            reader.Next(szToken, sizeof szToken, &bTooLong);
            reader.SkipMacro();
        }
    }
    WipeBytes(szToken, sizeof szToken);
    if (bFound) return 1;
    if (!bFallback) return 0;
    memcpy(pEntry->m_szLogin, fallback.m_szLogin, sizeof fallback.m_szLogin);
    memcpy(pEntry->m_szPassword, fallback.m_szPassword, sizeof fallback.m_szPassword);
    pEntry->m_bLogin = fallback.m_bLogin;
    pEntry->m_bPassword = fallback.m_bPassword;
    pEntry->m_bTooLong = fallback.m_bTooLong;
    return 1;
}

int NetrcHasPassword(const char* pszText, size_t nText) {
    CNetrcReader reader(pszText, nText);
    char szToken[kArgBuffer];
    int bTooLong = 0;
    int bFound = 0;
    while (!bFound && reader.Next(szToken, sizeof szToken, &bTooLong)) {
        if (strcmp(szToken, "macdef") == 0) {
            reader.Next(szToken, sizeof szToken, &bTooLong);
            reader.SkipMacro();
        } else if (strcmp(szToken, "password") == 0) {
            bFound = 1;
        }
    }
    WipeBytes(szToken, sizeof szToken);
    return bFound;
}

void FreeNetrcText(char* pszText, size_t nText) {
    if (pszText != NULL) WipeBytes(pszText, nText);
    free(pszText);
}

ENetrcFile ReadNetrcText(const char* pszName, unsigned long long nFileSize,
                         size_t (*pfnRead)(void* pContext, char* pBuffer, size_t nBuffer), void* pContext,
                         char** ppszText, size_t* pnText, char* pszError, size_t nError) {
    if (nFileSize > kNetrcMost) {
        snprintf(pszError, nError, "The netrc file %s is too large: %u bytes at most", pszName,
                 static_cast<unsigned>(kNetrcMost));
        return kNetrcFailed;
    }
    size_t nSize = static_cast<size_t>(nFileSize);
    char* pszText = static_cast<char*>(malloc(nSize + 1));
    if (pszText == NULL) {
        snprintf(pszError, nError, "The netrc file %s cannot be read: out of memory", pszName);
        return kNetrcFailed;
    }
    size_t nRead = 0;
    while (nRead < nSize) {
        size_t n = pfnRead(pContext, pszText + nRead, nSize - nRead);
        if (n == 0) break;
        nRead += n;
    }
    if (nRead < nSize) {
        FreeNetrcText(pszText, nSize + 1);
        snprintf(pszError, nError, "The netrc file %s cannot be read", pszName);
        return kNetrcFailed;
    }
    pszText[nRead] = '\0';
    *ppszText = pszText;
    *pnText = nRead;
    return kNetrcRead;
}
