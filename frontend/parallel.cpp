// The batch list over several logged-on connections.  One thread per
// connection retrieves the entries it is handed; the main thread reads the
// list and hands each entry, in list order, to a free connection once
// nothing it must follow is still running: an earlier entry naming the same
// output file, or, for an entry whose data goes to standard output, an
// earlier such entry.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "frontend/console.h"
#include "frontend/frontend.h"
#include "frontend/platform.h"
#include "session/ftpsession.h"

namespace {

/// What one connection is doing; guarded by CParallelList::m_mutex.
struct CWorker {
    CWorker() : m_pSession(NULL), m_bReady(0), m_bBusy(0) {}
    CFtpSession* m_pSession;  // the first connection's, or the thread's own
    int m_bReady;             // logged on and taking entries
    int m_bBusy;              // m_entry is handed to it
    CListEntry m_entry;
};

/// Yields 1 when the text holds "too many", in any case.
int SaysTooMany(const char* pText, size_t nLength) {
    static const char kWords[] = "too many";
    const size_t nWords = sizeof kWords - 1;
    for (size_t i = 0; i + nWords <= nLength; ++i) {
        size_t j = 0;
        while (j < nWords && tolower(static_cast<unsigned char>(pText[i + j])) == kWords[j]) ++j;
        if (j == nWords) return 1;
    }
    return 0;
}

/// A logon that the server refused for having too many connections
/// already: its reply is a 421, or a 530 that says so.
int RefusedForTooMany(const CConsoleRecord& record) {
    static const char kPrefix[] = "Error opening connection to ";
    const size_t nPrefix = sizeof kPrefix - 1;
    const char* pText = record.Text();
    size_t nLength = record.Length();
    if (pText == NULL || nLength < nPrefix || memcmp(pText, kPrefix, nPrefix) != 0) return 0;
    // The server's reply follows the host name and ": ".
    for (size_t i = nPrefix; i + 5 <= nLength; ++i) {
        if (pText[i] != ':' || pText[i + 1] != ' ') continue;
        const char* pReply = pText + i + 2;
        size_t nReply = nLength - i - 2;
        if (memcmp(pReply, "421", 3) == 0) return 1;
        return memcmp(pReply, "530", 3) == 0 && SaysTooMany(pReply, nReply);
    }
    return 0;
}

class CParallelList {
public:
    CParallelList(CFtpSession* pFirst, int nConnections)
        : m_pFirst(pFirst), m_nWorkers(nConnections), m_workers(new CWorker[nConnections]) {}

    int Run(FILE* pInput);

private:
    void Work(CWorker* pWorker);
    /// A free connection that entry may start on now, or null.
    CWorker* FreeWorkerFor(const CListEntry& entry);
    /// Retrieves pWorker's entry; the entry's lines go to pRecord, or, for
    /// an entry whose data goes to standard output, straight to it.
    int Retrieve(CWorker* pWorker, CConsoleRecord* pRecord);

    CFtpSession* m_pFirst;
    int m_nWorkers;
    std::unique_ptr<CWorker[]> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_bListEnded = 0;
    int m_bAllRetrieved = 1;
    /// Held while anything is printed, and for the whole of an entry whose
    /// data goes to standard output, so that nothing comes between.
    std::mutex m_console;
};

CWorker* CParallelList::FreeWorkerFor(const CListEntry& entry) {
    CWorker* pFree = NULL;
    int bStdout = entry.m_szOutput[0] == '\0';
    for (int i = 0; i < m_nWorkers; ++i) {
        CWorker* pWorker = &m_workers[i];
        if (pWorker->m_bBusy) {
            const char* pszOutput = pWorker->m_entry.m_szOutput;
            // The last entry that names an output must write it last, and
            // data for standard output must stay in list order.
            if (bStdout ? pszOutput[0] == '\0' : strcmp(pszOutput, entry.m_szOutput) == 0) return NULL;
        } else if (pWorker->m_bReady && pFree == NULL) {
            pFree = pWorker;
        }
    }
    return pFree;
}

int CParallelList::Run(FILE* pInput) {
    m_workers[0].m_pSession = m_pFirst;
    m_workers[0].m_bReady = 1;
    std::unique_ptr<std::thread[]> threads(new std::thread[m_nWorkers]);
    for (int i = 0; i < m_nWorkers; ++i) {
        // A thread the system will not give is a connection fewer; the first
        // connection's thread is the one the list cannot do without.
        try {
            threads[i] = std::thread(&CParallelList::Work, this, &m_workers[i]);
        } catch (...) {
            if (i == 0) return RunBatchList(m_pFirst, pInput);
        }
    }

    CListEntry entry;
    while (ReadListEntry(pInput, &entry)) {
        if (entry.m_bTooLong) {
            std::lock_guard<std::mutex> console(m_console);
            PrintLineTooLong(entry);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bAllRetrieved = 0;
            continue;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        CWorker* pWorker = NULL;
        m_changed.wait(lock, [&] { return (pWorker = FreeWorkerFor(entry)) != NULL; });
        pWorker->m_entry = entry;
        pWorker->m_bBusy = 1;
        lock.unlock();
        m_changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bListEnded = 1;
    }
    m_changed.notify_all();
    // A thread not given leaves a gap, which those after it do not close.
    for (int i = 0; i < m_nWorkers; ++i) {
        if (threads[i].joinable()) threads[i].join();
    }
    return m_bAllRetrieved;
}

void CParallelList::Work(CWorker* pWorker) {
    CConsoleRecord record;
    CConsoleRecord::Collect(&record);
    CFtpSession session;
    if (pWorker->m_pSession == NULL) {
        int bShow = 0;
        if (!LogOnLike(m_pFirst, &session, &record, &bShow)) {
            // The list goes on over the connections it has.
            if (bShow) {
                std::lock_guard<std::mutex> console(m_console);
                record.Flush();
            }
            CConsoleRecord::Collect(NULL);
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        pWorker->m_pSession = &session;
        pWorker->m_bReady = 1;
    }
    m_changed.notify_all();

    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [&] { return pWorker->m_bBusy || m_bListEnded; });
            if (!pWorker->m_bBusy) break;
        }
        int bComplete = Retrieve(pWorker, &record);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!bComplete) m_bAllRetrieved = 0;
            pWorker->m_bBusy = 0;
        }
        m_changed.notify_all();
    }
    CConsoleRecord::Collect(NULL);
    std::lock_guard<std::mutex> lock(m_mutex);
    pWorker->m_bReady = 0;
    if (pWorker->m_pSession == &session) pWorker->m_pSession = NULL;
}

int CParallelList::Retrieve(CWorker* pWorker, CConsoleRecord* pRecord) {
    const CListEntry& entry = pWorker->m_entry;
    if (entry.m_szOutput[0] == '\0') {
        // Its data and its lines go out as they come, and nothing else
        // meanwhile.
        std::lock_guard<std::mutex> console(m_console);
        CConsoleRecord::Collect(NULL);
        GuardRetrieval(entry.m_szInput);
        int bComplete = RetrieveOne(pWorker->m_pSession, entry.m_szInput, NULL);
        GuardOff();
        CConsoleRecord::Collect(pRecord);
        return bComplete;
    }
    GuardRetrieval(entry.m_szInput);
    int bComplete = RetrieveOne(pWorker->m_pSession, entry.m_szInput, entry.m_szOutput);
    GuardOff();
    std::lock_guard<std::mutex> console(m_console);
    pRecord->Flush();
    return bComplete;
}

}  // namespace

int LogOnLike(CFtpSession* pFirst, CFtpSession* pSession, CConsoleRecord* pRecord, int* pbShow) {
    *pbShow = 0;
    // Its own logon, with the first connection's settings (through the
    // proxy too), over TLS when the first did.
    pSession->m_pfnStatus = GuardAndPrint;
    HINTERNET hConnect = NULL;
    if (pSession->SetTls(pFirst->m_bTls, pFirst->m_pszCaFile)) {
        GuardLogon(pFirst->m_pszProxy != NULL ? pFirst->m_pszProxy : pFirst->m_pszServer);
        hConnect = pSession->Connect(pFirst->m_pszServer, pFirst->m_pszUserId, pFirst->m_pszPassword,
                                     pFirst->m_pszProxy);
        GuardOff();
    }
    if (hConnect == NULL) {
        // A server that takes only so many connections is no failure: the
        // work goes on over those it took.  Any other refusal is shown.
        *pbShow = !RefusedForTooMany(*pRecord);
        return 0;
    }
    pRecord->Clear();
    return 1;
}

int RunParallelList(CFtpSession* pFirst, FILE* pInput, int nConnections) {
    if (nConnections <= 1) return RunBatchList(pFirst, pInput);
    ReadListInBinary(pInput);
    CParallelList list(pFirst, nConnections);
    return list.Run(pInput);
}
