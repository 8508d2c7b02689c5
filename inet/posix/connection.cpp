#include "inet/posix/connection.h"

#include <strings.h>
#include <time.h>

#include <algorithm>

#include "inet/posix/errors.h"
#include "inet/posix/ftptext.h"
#include "inet/posix/listparse.h"
#include "inet/replytext.h"

namespace pelmor_inet {
namespace {

/// A retrieval the caller closes early is read to its end, and the control
/// connection kept, when no more than this is left (and it ends soon).
const long long kDrainLimit = 4 << 20;
const int kDrainTimeoutMs = 1000;

/// The most reply lines a request keeps.
const size_t kMaxKeptLines = 256;

}  // namespace

ReplyMeaning NoteReply(const Request& request, const char* pData, size_t nLength, Outcome* pOutcome) {
    ReplyMeaning meaning;
    long nCode = pelmor_reply::FinalReplyCode(pData, nLength);
    meaning.nCode = nCode;
    if (nCode == 0 && !request.bKeepReplyLines) return meaning;
    char szLine[kMaxReplyLine + 1];
    std::string line(szLine, pelmor_reply::ShowableText(pData, nLength, szLine, sizeof szLine));
    const bool bTransfer = request.job == Job::kRetrieve || request.job == Job::kStore;
    meaning.bOpened = bTransfer && (nCode == 125 || nCode == 150);
    meaning.bPassive = IsPassiveReply(nCode);
    Outcome& o = *pOutcome;
    if (o.lines.size() < kMaxKeptLines) o.lines.push_back(line);
    if (nCode != 0) {
        if (o.bAccepted && nCode >= 200) o.nFinalReplyCode = nCode;
        o.nReplyCode = nCode;
        if (meaning.bOpened) {
            o.bAccepted = true;
            o.opening = line;
        }
        o.reply.swap(line);
    }
    return meaning;
}

Connection::Connection(const Target& target, const Settings& settings) : m_driver(target), m_settings(settings) {}

Settings Connection::GetSettings() const {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_settings;
}

void Connection::SetSettings(const Settings& settings) {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_settings = settings;
}

Request Connection::NewRequest(Job job) const {
    Request request;
    request.job = job;
    request.settings = GetSettings();
    return request;
}

bool Connection::Refused(Driver::Begun begun) {
    SetError(begun == Driver::Begun::kBusy ? ERROR_FTP_TRANSFER_IN_PROGRESS : ERROR_INTERNET_OPERATION_CANCELLED);
    return false;
}

bool Connection::Report(CURLcode result, const Outcome& outcome) {
    SetResponse(outcome.reply);
    if (result == CURLE_OK) return true;
    SetError(ErrorForResult(result, outcome.nReplyCode, outcome.nFinalReplyCode, outcome.nVerifyResult));
    return false;
}

bool Connection::Run(const Request& request, Outcome* pOutcome) {
    Driver::Begun begun = m_driver.Begin(request);
    if (begun == Driver::Begun::kBusy || begun == Driver::Begun::kClosed) return Refused(begun);
    *pOutcome = Ended(request.job);
    return Report(pOutcome->result, *pOutcome);
}

Outcome Connection::Ended(Job job) {
    Outcome outcome = m_driver.End();
    // A new control connection is in the server's default type, ASCII; a
    // listing leaves it there; a file that moved leaves it in binary.
    if (outcome.bNewControl || job == Job::kList) m_bBinary = false;
    if ((job == Job::kRetrieve || job == Job::kStore) && outcome.bAccepted) m_bBinary = true;
    return outcome;
}

bool Connection::Logon() {
    Outcome outcome;
    return Run(NewRequest(Job::kLogon), &outcome);
}

// ---------------------------------------------------------------------------
// Files

bool Connection::OpenFile(const std::string& remote, bool bWrite) {
    Request request = NewRequest(bWrite ? Job::kStore : Job::kRetrieve);
    request.remote = remote;
    if (!bWrite) {
        request.nStartOffset = m_nRestartOffset;
        // SIZE first only where the server's last 150 named no size; the
        // first file is asked for without, and checked with SIZE after where
        // its 150 did not name the size either, so a server that names it
        // is never asked.  A resumed retrieval always asks first: the 150 of
        // one server counts the whole file, that of another the rest.
        request.bAskSize = (m_facts.bShowedOpening && !m_facts.bAnnouncesSize) || request.nStartOffset > 0;
    }
    // A REST counts for the transfer that follows it, and for no other.
    m_nRestartOffset = 0;
    OpenTransfer open;
    open.bOpen = true;
    open.bWrite = bWrite;
    open.remote = remote;
    open.nOffset = request.nStartOffset;
    open.bAskedSize = request.bAskSize;
    Driver::Begun begun = m_driver.Begin(request);
    if (begun == Driver::Begun::kBusy || begun == Driver::Begun::kClosed) return Refused(begun);
    try {
        Outcome progress = m_driver.Progress();
        if (begun == Driver::Begun::kDone && (progress.result != CURLE_OK || !progress.bAccepted)) {
            Outcome outcome = Ended(request.job);
            // A RETR sent in a listing's place (a name ending in "/",
            // request.cpp) that the server refused with 450 is "nothing to
            // list" to libcurl: it is a refusal all the same.
            if (outcome.result == CURLE_OK && !outcome.bAccepted && outcome.nReplyCode >= 400)
                outcome.result = CURLE_FTP_COULDNT_RETR_FILE;
            return Report(outcome.result, outcome);
        }
        // An opened transfer's last response is the server's 1xx, as it
        // says how much is coming.
        SetResponse(progress.opening);
        if (!bWrite && !remote.empty() && remote[remote.size() - 1] == '/') {
            // libcurl took the name for a directory: in ASCII, it would
            // rewrite the file's line ends (request.cpp).
            m_driver.Abort();
            SetError(PELMOR_ERROR_FTP_NAMED_AS_DIRECTORY);
            return false;
        }
    } catch (...) {
        // No file is left open that no handle could close.
        m_driver.Abort();
        throw;
    }
    m_open.swap(open);
    return true;
}

long long Connection::ToldSize(const OpenTransfer& open, const Outcome& outcome) {
    long long nAnnounced =
        pelmor_reply::AnnouncedSize(outcome.opening.data(), outcome.opening.size(), open.remote.c_str());
    if (nAnnounced >= 0 && open.nOffset == 0) return nAnnounced;
    long long nSize = -1;
    if (open.bAskedSize) {
        // The reply to SIZE came before the 1xx.
        for (const std::string& line : outcome.lines) {
            if (outcome.bAccepted && line == outcome.opening) break;
            long long nReplied = pelmor_reply::SizeFromReply(line.data(), line.size());
            if (nReplied >= 0) nSize = nReplied;
        }
    }
    return nSize;
}

long long Connection::ExpectedBytes(const OpenTransfer& open, const Outcome& outcome) {
    return ExpectedBytes(open, ToldSize(open, outcome),
                         pelmor_reply::AnnouncedSize(outcome.opening.data(), outcome.opening.size(),
                                                     open.remote.c_str()));
}

long long Connection::ExpectedBytes(const OpenTransfer& open, long long nTold, long long nAnnounced) {
    // A resumed transfer's 150 may count the whole file or the rest: taken
    // for the whole file, it asks the least.
    long long nSize = nTold >= 0 ? nTold : nAnnounced;
    return nSize >= 0 ? std::max(0LL, nSize - open.nOffset) : -1;
}

bool Connection::FileSize(long long* pnSize) {
    *pnSize = -1;
    if (!m_open.bOpen || m_open.bWrite) {
        SetError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    *pnSize = m_open.bEnded ? m_open.nFileSize : ToldSize(m_open, m_driver.Progress());
    if (*pnSize >= 0) return true;
    // The server has not told, or would not.
    SetError(ERROR_INTERNET_EXTENDED_ERROR);
    return false;
}

bool Connection::Read(char* pBuffer, DWORD nWanted, DWORD* pnRead) {
    *pnRead = 0;
    if (m_open.bEnded) {
        // After the end, the end (or the failure) is reported again.
        if (m_open.bFailed) SetError(m_open.dwError);
        return !m_open.bFailed;
    }
    if (nWanted == 0) return true;
    size_t nGot = m_driver.Read(pBuffer, nWanted);
    // A read cancelled from another thread fails, whatever it had.
    if (nGot > 0 && !m_driver.Cancelled()) {
        *pnRead = static_cast<DWORD>(nGot);
        return true;
    }
    return EndRetrieval();
}

bool Connection::EndRetrieval() {
    Outcome outcome = Ended(Job::kRetrieve);
    // Failed until judged otherwise: a failure to allocate on the way must
    // not leave an end that later reads take for the file's end.
    m_open.bEnded = true;
    m_open.bFailed = true;
    m_open.dwError = ERROR_NOT_ENOUGH_MEMORY;
    CURLcode result = outcome.result;
    const long long nAnnounced =
        pelmor_reply::AnnouncedSize(outcome.opening.data(), outcome.opening.size(), m_open.remote.c_str());
    m_open.nFileSize = ToldSize(m_open, outcome);
    const long long nExpected = ExpectedBytes(m_open, m_open.nFileSize, nAnnounced);
    // What the server did this time decides whether the next file is asked
    // for without SIZE first.
    if (outcome.bAccepted) {
        m_facts.bShowedOpening = true;
        m_facts.bAnnouncesSize = nAnnounced >= 0;
    }
    // Fewer bytes than announced is a transfer cut short, whatever the
    // final reply said; more is a file that grew, and every byte the server
    // sent before its final reply is the file.
    if (nExpected >= 0 && outcome.nReceived < nExpected && (result == CURLE_OK || result == CURLE_PARTIAL_FILE)) {
        result = CURLE_PARTIAL_FILE;
        outcome.nFinalReplyCode = 0;  // the count tells, not the reply
    }
    bool bOk = Report(result, outcome);
    // A file that nothing announced a size for is checked with SIZE after.
    if (bOk && nExpected < 0 && outcome.bAccepted && !m_open.bAskedSize) bOk = CheckSizeAfterwards(outcome.nReceived, outcome.reply);
    m_open.bFailed = !bOk;
    m_open.dwError = bOk ? ERROR_SUCCESS : GetLastError();
    return bOk;
}

bool Connection::CheckSizeAfterwards(long long nReceived, const std::string& finalReply) {
    Request request = NewRequest(Job::kCommands);
    request.commands.push_back("*SIZE " + m_open.remote);
    Outcome outcome;
    bool bAsked = Run(request, &outcome);
    // The caller's last response stays the transfer's final reply.
    SetResponse(finalReply);
    if (!bAsked) return true;
    long long nSize = pelmor_reply::SizeFromReply(outcome.reply.data(), outcome.reply.size());
    if (nSize >= 0) m_open.nFileSize = nSize;
    if (nSize < 0 || nReceived >= nSize - m_open.nOffset) return true;
    SetError(ERROR_INTERNET_CONNECTION_ABORTED);
    return false;
}

bool Connection::Write(const char* pData, DWORD nLength, DWORD* pnWritten) {
    *pnWritten = 0;
    if (m_open.bEnded) {
        SetError(m_open.bFailed ? m_open.dwError : ERROR_INTERNET_CONNECTION_ABORTED);
        return false;
    }
    if (nLength == 0) return true;
    size_t nDone = m_driver.Write(pData, nLength);
    *pnWritten = static_cast<DWORD>(nDone);
    if (nDone == nLength) return true;
    // The upload ended before it took everything: say why.
    Outcome outcome = Ended(Job::kStore);
    m_open.bEnded = true;
    m_open.bFailed = true;
    m_open.dwError = ERROR_NOT_ENOUGH_MEMORY;
    Report(outcome.result != CURLE_OK ? outcome.result : CURLE_SEND_ERROR, outcome);
    m_open.dwError = GetLastError();
    return false;
}

bool Connection::CloseFile() {
    OpenTransfer open;
    open.swap(m_open);
    if (!open.bOpen) return true;
    if (open.bEnded) {
        if (open.bFailed) SetError(open.dwError);
        return !open.bFailed;
    }
    if (open.bWrite) {
        // Closing ends the upload: the server's final reply decides.
        Outcome outcome = Ended(Job::kStore);
        return Report(outcome.result, outcome);
    }
    // The caller wants no more of the retrieval.  Its data connection is
    // shut and the server's final reply read, so that the control
    // connection stays for the next file; where the data connection cannot
    // be shut, a short rest is read and thrown away, and a long one is
    // aborted.
    Outcome outcome;
    if (m_driver.ShutData()) {
        m_driver.Drain(kDrainTimeoutMs, &outcome);
        return true;
    }
    long long nExpected = ExpectedBytes(open, m_driver.Progress());
    if (nExpected < 0 || nExpected - m_driver.Received() > kDrainLimit) {
        m_driver.Abort();
    } else {
        m_driver.Drain(kDrainTimeoutMs, &outcome);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Commands and listings

bool Connection::Command(const std::string& command, bool bBinary) {
    const bool bTypeCommand = command.size() > 5 && strncasecmp(command.c_str(), "TYPE ", 5) == 0;
    const long long nOffset = RestartOffset(command.c_str());
    for (int nTry = 1;; ++nTry) {
        Request request = NewRequest(Job::kCommands);
        // A command whose answer depends on the transfer type (SIZE counts
        // the bytes as they would be sent) is asked in the type the caller
        // names, which takes a TYPE I first unless the connection is known
        // to be in binary already.
        const bool bSetType = bBinary && !bTypeCommand && (!m_bBinary || nTry > 1);
        if (bSetType) request.commands.push_back("TYPE I");
        // The leading "*" has libcurl pass a refusal on to us rather than
        // fail the request; the reply's code decides below.
        request.commands.push_back("*" + command);
        // The response is the reply's every line, as on WinINet: FEAT tells
        // its features on the lines between the first and the last.
        request.bKeepReplyLines = true;
        // A REST replaces the one before, whatever the server says to it.
        if (nOffset >= 0) m_nRestartOffset = 0;
        Outcome outcome;
        const bool bRan = Run(request, &outcome);
        if (!outcome.reply.empty()) SetResponse(LastReplyText(outcome.lines, outcome.reply));
        if (!bRan) return false;
        const bool bRefused = outcome.nReplyCode <= 0 || outcome.nReplyCode >= 400;
        // libcurl logged on anew for it, in ASCII: asked again in binary.
        if (bRefused && bBinary && !bSetType && !bTypeCommand && outcome.bNewControl && nTry == 1) continue;
        if (bSetType) m_bBinary = true;
        if (bTypeCommand && !bRefused) m_bBinary = strcasecmp(command.c_str() + 5, "I") == 0;
        if (bRefused) {
            SetError(ERROR_INTERNET_EXTENDED_ERROR);
            return false;
        }
        if (nOffset >= 0) m_nRestartOffset = nOffset;
        return true;
    }
}

bool Connection::List(const std::string& directory, std::vector<WIN32_FIND_DATAA>* pEntries, size_t* pnUnread) {
    if (!m_facts.bKnowsFeatures) {
        // FEAT tells whether MLSD (exact sizes, UTC times) is there; a
        // server without FEAT simply gets LIST.
        Request features = NewRequest(Job::kCommands);
        features.commands.push_back("*FEAT");
        features.bKeepReplyLines = true;
        Outcome outcome;
        if (Run(features, &outcome)) {
            m_facts.bOffersMlsd = OffersFeature(outcome.lines, "MLST");
            m_facts.bKnowsFeatures = true;
        }
    }
    Request listing = NewRequest(Job::kList);
    listing.remote = directory;
    listing.bMachineListing = m_facts.bOffersMlsd;
    m_bListedByMachine = false;
    Outcome outcome;
    if (!Run(listing, &outcome)) return false;
    m_bListedByMachine = listing.bMachineListing;
    *pEntries = ParseListing(outcome.listing.data(), outcome.listing.size(), listing.bMachineListing,
                             static_cast<long long>(time(nullptr)), pnUnread);
    return true;
}

bool Connection::ChangeDirectory(const std::string& directory) {
    return Command("CWD " + directory, false);
}

bool Connection::CurrentDirectory(std::string* pName) {
    Request request = NewRequest(Job::kCommands);
    request.commands.push_back("*PWD");
    Outcome outcome;
    if (!Run(request, &outcome)) return false;
    if (!NameFromPwdReply(outcome.reply, pName)) {
        SetError(ERROR_INTERNET_EXTENDED_ERROR);
        return false;
    }
    return true;
}

}  // namespace pelmor_inet
