// CFtpSession: a reusable FTP client object over the Internet client
// service, and CFtpDirEntry, one record of a remote directory listing.
//
// The session never prints.  Every status and error message goes, as one
// text without a line feed of its own, to the status callback m_pfnStatus.
//
// Where things are in session/: this header, the class's one public one,
// and its sources by job, which call only the platform's names of
// inet/inet.h: ftpsession.cpp (settings, logon and close), ftptransfer.cpp
// (transfers), ftplisting.cpp (listings), ftpdigest.cpp (digests, whose
// replies digestreply.* reads), ftperrors.cpp (failure texts and kinds),
// callwatch.cpp (WatchCalls); sessionparts.h is what they share.
// What a caller such as the command needs comes through calls (Fault,
// FailureLine, CopyLogon, HasTls, SetTimeouts, SetStatus, Abandon,
// FormatTimeoutLine, Server/UserId/Proxy); the public members stay for
// library callers.
#ifndef PELMOR_SESSION_FTPSESSION_H
#define PELMOR_SESSION_FTPSESSION_H

#include <atomic>

#include "inet/inet.h"

/// Receives one status or error message; the result is ignored.
typedef int (*FtpStatusProc)(const char* pszMessage);

/// Receives one block of a retrieved file.  Yields non-zero when it took the
/// whole block and the transfer is to go on, 0 to stop it.
typedef int (*FtpSinkProc)(const void* pBlock, int nLength, void* pContext);

/// Fills pBuffer with at most nCapacity bytes of the file being stored and
/// yields how many it placed; 0 ends the file.
typedef unsigned (*FtpSourceProc)(void* pBuffer, unsigned nCapacity, void* pContext);

/// One entry of a remote directory.  The first six fields have the order and
/// widths of the leading fields of WIN32_FIND_DATA.
class CFtpDirEntry {
public:
    CFtpDirEntry();
    ~CFtpDirEntry();

    /// Takes a copy of pData's name and its leading fields; null resets the
    /// record.  Yields 0 when the name could not be copied.
    int Assign(const WIN32_FIND_DATA* pData);

    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    char* pszFileName;

private:
    CFtpDirEntry(const CFtpDirEntry&);
    CFtpDirEntry& operator=(const CFtpDirEntry&);
};

/// The kind of the failure of the last logon or retrieval, for a caller that
/// tries again: FTP_FAULT_NONE (it worked), FTP_FAULT_FINAL (it will not pass:
/// a refusal, a missing file, a local write failure), FTP_FAULT_LOGON (the
/// logon timed out or the server was busy, 421), FTP_FAULT_CONNECTION (the
/// control or data connection broke, was cut short or timed out, or the
/// server answered 421, 425, 426, 450 or 451 once the transfer was under
/// way), FTP_FAULT_NO_RESTART (the server refused REST), FTP_FAULT_REFUSED
/// (the server refused to open the file with a reply that may pass: 421,
/// 425, 450 or 451; Refusal tells it), FTP_FAULT_SIZES (the size SIZE gave
/// and the count of the reply that opened the transfer differ: which one
/// the data is cannot be told).
enum {
    FTP_FAULT_NONE = 0,
    FTP_FAULT_FINAL = 1,
    FTP_FAULT_LOGON = 2,
    FTP_FAULT_CONNECTION = 3,
    FTP_FAULT_NO_RESTART = 4,
    FTP_FAULT_LIMIT = 5,
    FTP_FAULT_REFUSED = 6,
    FTP_FAULT_SIZES = 7
};

/// What a call of a session waits for (WatchCalls): nothing, the logon,
/// the opening of a remote file, its data (and final reply), a listing.
enum {
    FTP_CALL_NONE = 0,
    FTP_CALL_LOGON = 1,
    FTP_CALL_OPEN = 2,
    FTP_CALL_READ = 3,
    FTP_CALL_LIST = 4
};

/// The file digests a server may compute (HASH, or the X commands XCRC,
/// XMD5, XSHA1, XSHA256, XSHA512), weakest first.
enum {
    FTP_DIGEST_NONE = 0,
    FTP_DIGEST_CRC32 = 1,
    FTP_DIGEST_MD5 = 2,
    FTP_DIGEST_SHA1 = 3,
    FTP_DIGEST_SHA256 = 4,
    FTP_DIGEST_SHA512 = 5,
    FTP_DIGEST_LAST = FTP_DIGEST_SHA512
};

/// Room for the hex digits of the longest digest (SHA-512) and a zero.
enum { FTP_DIGEST_HEX_BUFFER = 129 };

/// The algorithm's name as HASH and FEAT write it ("SHA-256", "CRC32"), or
/// null for none.
const char* FtpDigestName(int nAlgorithm);

/// How many hex digits the algorithm's value has (64 for SHA-256).
int FtpDigestHexLength(int nAlgorithm);

class CFtpSession {
public:
    /// Longest server, user id, password or proxy name, and longest composed
    /// logon user ("id@server"), that fit the 256-character logon buffers.
    enum { MAX_LOGON_TEXT = 255 };

    CFtpSession();
    ~CFtpSession();

    int SetServer(const char* pszServer);
    int SetUserId(const char* pszUserId);
    int SetPassword(const char* pszPassword);
    int SetProxy(const char* pszProxy);

    /// Asks for explicit FTP over TLS on every later logon (bTls 1) or plain
    /// FTP (0).  pszCaFile names a file of PEM certificates trusted in place
    /// of the system's store (null for the store).  The setting goes to the
    /// Internet handle at each Connect, and at once when one is held: then
    /// 0 means the service refused it (GetLastError tells why;
    /// ERROR_INTERNET_INVALID_OPTION when this build has no FTP over TLS,
    /// as on WinINet).  Also 0 when the name could not be copied.  Plain FTP
    /// is not handed over (WinINet knows no such option): a handle asked for
    /// TLS before, by this session or by the handle's owner, keeps it.
    int SetTls(int bTls, const char* pszCaFile);

    /// 0 once the Internet service refused FTP over TLS as an option it
    /// does not know (SetTls): this build has none.
    int HasTls() const { return !m_bNoTls; }

    /// The time-outs of every later logon and transfer, in seconds: for
    /// connecting, and for a reply or data that does not come.  They go to
    /// the Internet handle at each Connect, and at once when one is held;
    /// 0 when the service refused them.  Not set: the service's own.
    int SetTimeouts(int nConnectSeconds, int nReceiveSeconds);

    /// Takes pOther's logon for a connection of its own: server, user id,
    /// password, proxy, TLS setting and time-outs.  This session's first
    /// logon then tells a refusal for the server's connection limit
    /// (FTP_FAULT_LIMIT).  Yields 0 when a text could not be copied.
    int CopyLogon(const CFtpSession& other);

    /// Sets the status callback (m_pfnStatus); yields the one before.
    FtpStatusProc SetStatus(FtpStatusProc pfnStatus) {
        FtpStatusProc pfnBefore = m_pfnStatus;
        m_pfnStatus = pfnStatus;
        return pfnBefore;
    }

    /// The logon's server, user id and proxy as set (null when not set).
    const char* Server() const { return m_pszServer; }
    const char* UserId() const { return m_pszUserId; }
    const char* Proxy() const { return m_pszProxy; }
    /// 1 while a logon is held.
    int IsConnected() const { return m_hConnect != NULL; }
    /// The kind of the last failure of Connect, GetFile or GetFileFrom.
    int Fault() const { return m_nFault; }
    /// After FTP_FAULT_REFUSED: the server's reply that refused the file, as
    /// it may be shown; else empty.
    const char* Refusal() const { return m_szRefusal; }
    /// The line the session last gave its status callback for a failure
    /// (of a logon, an opening, a transfer or a listing), for a caller that
    /// records why a step failed; empty before any, and without a callback.
    const char* FailureLine() const { return m_szFailure; }

    /// The failure line the session gives when a call times out, into
    /// pszLine (nSize bytes), for a caller that must give it when the
    /// service does not come back: nCall (FTP_CALL_*) is what the call
    /// waited for, pszName the host of a logon, the remote file opened or
    /// read, or the pattern listed.
    static void FormatTimeoutLine(int nCall, const char* pszName, char* pszLine, size_t nSize);

    /// From now on every session's calls on the calling thread store in
    /// *pnCall what they wait for (FTP_CALL_*), FTP_CALL_NONE once they
    /// return; null stops it.  Another thread may read it at any time: a
    /// guard that must say what stalled.
    static void WatchCalls(std::atomic<int>* pnCall);

    /// From another thread, while a call of this session may run: closes
    /// the session's own Internet handle, which ends that call (it fails),
    /// and every later one until Close.  The caller orders this and the
    /// session's own thread's later calls (a lock both take).
    void Abandon();

    HINTERNET OpenInternet(HINTERNET hInternet, const char* pszProxy);
    HINTERNET Connect(const char* pszServer, const char* pszUserId,
                      const char* pszPassword, const char* pszProxy);
    void CloseConnection();
    void Close();

    /// Retrieves pszRemote in binary mode, block by block, into pfnSink.
    /// Yields 1 only when the whole file arrived and the sink took all of it:
    /// the server confirmed the file (226 or 250) once it was released, and
    /// no fewer bytes came than the server gave as its size (in the reply
    /// that opened the transfer, or else by SIZE).  Where GetFileFacts asked
    /// SIZE for the file just before, on this connection, and the reply that
    /// opened the transfer names a count, the two must agree
    /// (FTP_FAULT_SIZES).  A name ending in "/" names a directory: it is
    /// sent as given, and a server that opens a file for it all the same
    /// has it refused unread ("Error opening").
    int GetFile(const char* pszRemote, FtpSinkProc pfnSink, void* pContext,
                const char* pszServer, const char* pszUserId,
                const char* pszPassword, const char* pszProxy);

    /// GetFile from byte nOffset on (REST first when nOffset > 0): the sink
    /// sees the bytes from nOffset on.  The size check then counts nOffset
    /// in, and the size comes from SIZE, which the count of the reply that
    /// opened the transfer must equal, as the whole file or as its rest; *pnSize (when given) gets that size,
    /// or -1 when the server gave none.  It is set before the sink sees the
    /// first block (from nOffset 0: the size the opening reply gave, or -1;
    /// once the file is complete, SIZE's when that reply gave none), and
    /// stays set when the transfer fails.  m_nFault tells how it failed.
    int GetFileFrom(const char* pszRemote, long long nOffset, FtpSinkProc pfnSink, void* pContext,
                    long long* pnSize);

    /// What the server tells of pszRemote, for telling later whether it is
    /// still the same file: its size by SIZE into *pnSize (-1 when it gives
    /// none) and its modification time by MDTM into pszModified as 14 digits,
    /// YYYYMMDDHHMMSS in UTC (empty when it gives none; 15 bytes).  With
    /// pnSize null no SIZE is sent: the time alone is asked for.  Logs on
    /// when needed; yields 0 when that fails or the name cannot be sent.
    int GetFileFacts(const char* pszRemote, long long* pnSize, char* pszModified);

    /// Stores what pfnSource yields as pszRemote in binary mode.  Yields 1 only
    /// when every byte was written and the server confirmed the file.
    int PutFile(const char* pszRemote, FtpSourceProc pfnSource, void* pContext,
                const char* pszServer, const char* pszUserId,
                const char* pszPassword, const char* pszProxy);

    /// The digests the server computes for a file, as bits (1 << FTP_DIGEST_*):
    /// what FEAT lists after HASH and the X commands it names, asked once per
    /// connection (logs on when needed).  *pnRanged (when given) gets those
    /// it can compute for a part of a file: the X commands take a range, and
    /// HASH does when FEAT lists RANG.  0 when it offers none.  A layer that
    /// shows only the last line of FEAT's reply has the offer asked for with
    /// OPTS HASH and the X commands themselves.  -1 when the offer is not
    /// known: the logon failed, or the connection broke or timed out before
    /// the replies came (m_nFault tells which; GetLastError why).  The offer
    /// is then asked for again by the next call, on the next logon.
    int GetDigestAlgorithms(int* pnRanged);

    /// Asks the server for the digest of pszRemote by nAlgorithm: HASH (with
    /// OPTS HASH first when another algorithm is set) where FEAT lists the
    /// algorithm there, else its X command.  nSize is the file's size as the
    /// caller knows it, which a reply that names its range must cover (-1
    /// when unknown).  The value's lower-case hex digits go to pszHex
    /// (FTP_DIGEST_HEX_BUFFER bytes).  Yields 1 only for a reply that carries
    /// one value of the algorithm's length, for that file and that range;
    /// 0 for a refusal, a reply it cannot use or a name that cannot be sent,
    /// with m_nFault telling whether a broken connection or a time-out was
    /// the cause (FTP_FAULT_CONNECTION; GetLastError then tells which).  It
    /// reports nothing: the caller tells what the failure means to it.
    int GetFileDigest(const char* pszRemote, int nAlgorithm, long long nSize, char* pszHex);

    /// The same for bytes nStart up to nEnd (not included) of pszRemote:
    /// the X command with the range, or RANG before HASH.  Only for an
    /// algorithm that GetDigestAlgorithms gives as ranged, and nEnd > nStart.
    int GetRangeDigest(const char* pszRemote, int nAlgorithm, long long nStart, long long nEnd, char* pszHex);

    /// Lists the entries matching pszPattern into pEntries; yields the count.
    /// The listing is one command, whatever its length, and an entry's time
    /// is the listing's own: exact (UTC) from a server that lists with MLSD;
    /// from a LIST line to the minute for the last six months (the year the
    /// one that puts the date within them) and to the day before that.
    /// GetFileFacts asks for one file's exact time.  A listing that could
    /// not be taken whole (larger than the POSIX layer's 64 MiB,
    /// PELMOR_ERROR_FTP_LISTING_TOO_LARGE; no memory; timed out; cut off)
    /// is reported as "Error listing <pattern>: <reason>"; that nothing
    /// matched is not.  Lines of the listing that the service could not read
    /// as entries (a name too long, a bad fact) give no entry; where the
    /// service counts them (the POSIX layer) they are reported once as
    /// "Listing <pattern>: <n> lines of the listing could not be read" and
    /// kept for UnreadListingLines.
    int FindFiles(const char* pszPattern, CFtpDirEntry* pEntries, int nMaxEntries,
                  const char* pszServer, const char* pszUserId,
                  const char* pszPassword, const char* pszProxy);

    /// Lists the directory pszDirectory, every entry of it, into pEntries
    /// (at most nMaxEntries, as FindFiles fills them), once the server has
    /// shown that the listing is that directory's: a server lists a file,
    /// a directory it cannot read or a name that is not there with LIST as
    /// if it were a directory (the file's own line, the directory's, none).
    /// An MLSD listing, which a server gives for a directory alone, is
    /// taken as it is, and so is a LIST answer of several entries or of one
    /// with another plain name; an empty one, or one whose one entry is
    /// named as the directory listed or by a path, only once the directory
    /// (for such an entry that is a directory: that entry) can be entered
    /// (FtpSetCurrentDirectoryA, and back to the logon directory, learnt
    /// once per connection): one CWD pair.  Yields
    /// 1 with the count in *pnFound; 0 when the directory could not be
    /// listed or is none, ErrorText then telling why (the server's refusal
    /// of the listing or of the CWD) and m_nFault whether a broken
    /// connection was the cause.  A connection that could not go back to
    /// the logon directory is closed.  It reports nothing itself but the
    /// lines a believed listing could not read (as FindFiles does).
    int ListDirectory(const char* pszDirectory, CFtpDirEntry* pEntries, int nMaxEntries, int* pnFound);

    /// After FindFiles yielded 0: 1 when the listing came and nothing in it
    /// matched (an empty directory), 0 when there was no listing.
    int FoundNone() const { return m_bFoundNone; }

    /// After FindFiles or ListDirectory: the lines of its listing that could
    /// not be read as entries, 0 when there were none or the service does
    /// not tell.
    int UnreadListingLines() const { return m_nUnreadLines; }

    /// The text for the failure that has just happened.  It lives in one of
    /// four buffers of the calling thread and stays valid for that thread's
    /// next three calls.
    static const char* ErrorText();

    HINTERNET m_hInternet;
    HINTERNET m_hConnect;
    HINTERNET m_hGetFile;
    HINTERNET m_hPutFile;
    BOOL m_bOwnInternet;
    char* m_pszServer;
    char* m_pszUserId;
    char* m_pszPassword;
    char* m_pszProxy;
    BOOL m_bTls;
    char* m_pszCaFile;
    FtpStatusProc m_pfnStatus;
    /// The kind of the last failure of Connect, GetFile or GetFileFrom
    /// (FTP_FAULT_*).
    int m_nFault;

private:
    CFtpSession(const CFtpSession&);
    CFtpSession& operator=(const CFtpSession&);

    /// Hands the TLS setting to the Internet handle held; 1 when it took it.
    int ApplyTls();
    /// Hands the time-outs to the Internet handle held; 1 when it took them.
    int ApplyTimeouts();
    /// Passes the failure line pszLine to the status callback, and keeps it
    /// (FailureLine).
    void TellFailure(const char* pszLine);
    /// Formats a failure line into the transfer buffer and passes it on
    /// (TellFailure).
    void Report(char* pszBuffer, const char* pszFormat, const char* pszFirst, const char* pszSecond);
    /// Reports pszFormat with pszName and the text of the failure that has
    /// just happened; without a status callback it asks for no text.
    void ReportError(char* pszBuffer, const char* pszFormat, const char* pszName);
    /// After a file was released: yields 1 when the server's final reply
    /// confirms it (226 or 250), else reports why not and yields 0.
    int Confirmed(const char* pszRemote, const char* pszFormat, DWORD dwReleaseError, char* pszBuffer);
    /// dwError, when the system has a text for it or the server's last
    /// reply is a refusal; else ERROR_INTERNET_CONNECTION_ABORTED.
    DWORD Explained(DWORD dwError, char* pszBuffer);
    /// The size of pszRemote by SIZE, in bytes, or -1 when the server gives none.
    long long SizeOnServer(const char* pszRemote, char* pszBuffer);
    /// Connects when needed and refuses a second transfer in one direction.
    int ReadyForTransfer(HINTERNET hRunning, const char* pszServer, const char* pszUserId,
                         const char* pszPassword, const char* pszProxy);
    /// Reports "Opening %s" and opens the remote file, or reports why not.
    HINTERNET OpenRemote(const char* pszRemote, DWORD dwAccess, char* pszBuffer);
    void ReportProgress(long long nTotal, char* pszBuffer);
    /// The kind of the failure whose code is dwError, told by the server's
    /// last reply when that is a refusal.
    int FaultOf(DWORD dwError, char* pszBuffer);
    /// Servers refuse SIZE and REST in ASCII, where WinINet leaves a new
    /// logon: binary is asked for once, unless a transfer set it already.
    void AskForBinary();

    /// Sends FEAT (or probes) once per connection for the digests offered;
    /// yields 0 when a reply did not come (m_nFault tells why).
    int LearnDigests();
    /// Sends pszCommand and keeps its reply in pszBuffer (kBlockSize bytes);
    /// yields the code of its last line, 0 when no reply came (m_nFault then
    /// tells why: FTP_FAULT_CONNECTION for a connection that broke or timed
    /// out).
    /// dwType: FTP_TRANSFER_TYPE_BINARY for a reply that depends on the
    /// transfer type (a layer that knows then sends TYPE I first when the
    /// connection is not in binary), FTP_TRANSFER_TYPE_ASCII for none.
    int AskCommand(const char* pszCommand, DWORD dwType, char* pszBuffer);
    /// AskCommand keeping only the reply's last line.
    int DigestCommand(const char* pszCommand, char* pszBuffer, DWORD dwType = FTP_TRANSFER_TYPE_BINARY);
    /// GetFileDigest and GetRangeDigest: bPart asks for a range.
    int AskDigest(const char* pszRemote, int nAlgorithm, int bPart, long long nStart, long long nEnd,
                  char* pszHex);

    /// The connection is in binary (TYPE I): a transfer or AskForBinary
    /// set it, and no listing came after.
    int m_bBinary;
    /// The service refused the TLS option as unknown.
    int m_bNoTls;
    /// SetTimeouts' values in milliseconds, 0 when not set.
    DWORD m_dwConnectMs;
    DWORD m_dwReceiveMs;
    /// The logon was taken from a connection that logged on, and this one
    /// has not logged on yet.
    int m_bLogonProven;
    /// Abandon closed the Internet handle: its handles are not closed again.
    int m_bAbandoned;

    /// The last FindFiles listed nothing that matched.
    int m_bFoundNone;
    /// The lines of the last FindFiles' listing that could not be read.
    int m_nUnreadLines;
    /// The last listing was by MLSD (PELMOR_OPTION_MACHINE_LISTING).
    int m_bListedByMachine;
    /// The connection's logon directory, once asked (ListDirectory).
    char* m_pszHome;
    /// The search of FindFiles and ListDirectory: yields the count, or -1
    /// with the last error set when no listing came; reports nothing.
    int Search(const char* pszPattern, CFtpDirEntry* pEntries, int nMaxEntries);
    /// The last SIZE answer on this connection and the name it was asked
    /// for (null when none is held): the next transfer of that name is held
    /// to it, and it is forgotten then.
    long long m_nSizeAnswer;
    char* m_pszSizeName;
    /// Holds nSize as SIZE's answer for pszRemote (a size below 0: none).
    void HoldSizeAnswer(const char* pszRemote, long long nSize);
    /// Fails the retrieval of pszRemote whose two sizes differ; yields 0.
    int SizesDiffer(const char* pszRemote, long long nBySize, long long nCount, char* pszBuffer);
    char m_szRefusal[256];
    char m_szFailure[1024];
    /// Asks hSearch (a search or, for one that gave no handle, the
    /// connection) what the service tells of its listing: the lines it
    /// could not read, and whether it was by MLSD.
    void LearnListing(HINTERNET hSearch);
    /// Reports the lines the last listing could not read, if any.
    void ReportUnreadLines(const char* pszPattern);
    /// m_nFault for the failure that has just happened, its error kept.
    void KeepFault(char* pszBuffer);
    /// Enters pszDirectory and goes back to the logon directory; 0 with
    /// the last error set (and m_nFault) when either is refused.
    int EnterAndReturn(const char* pszDirectory);

    /// What this connection's server offers (FTP_DIGEST_* bits): by HASH, by
    /// the X commands, and whether HASH takes RANG; m_bDigestsKnown once
    /// asked.  m_nHashAlgorithm is the one OPTS HASH set, if any.
    int m_bDigestsKnown;
    int m_nHashDigests;
    int m_nXDigests;
    int m_bHashRange;
    int m_nHashAlgorithm;
};

/// Yields 1 when pszText holds a carriage return or a line feed, which would
/// end an FTP command early and let the rest pass as a command of its own.
int FtpTextHasLineBreak(const char* pszText);

/// Yields 1 when pszText holds a control character (below 0x20; DEL is not
/// one).  A remote name or pattern with one is refused on both platforms
/// before anything is sent (ERROR_INVALID_NAME): libcurl sends no such name,
/// and WinINet would send most of them as they are, so a name means the same
/// file on either platform or is refused on both.
int FtpTextHasControlCharacter(const char* pszText);

/// Parts a server or proxy name into its host and port: "host:port",
/// "[address]:port" and "[address]" give the host without the brackets, a
/// name with no colon or with several (a bare IPv6 address) is the host
/// itself.  *pnPort is the port, INTERNET_INVALID_PORT_NUMBER for none.
/// Yields 0 for a port that is not a number from 1 to 65535, a bracket not
/// closed or text after it, or a host that does not fit nHost bytes.
int FtpSplitHost(const char* pszText, char* pszHost, size_t nHost, INTERNET_PORT* pnPort);

/// Copies pszText into pszShort (nShort bytes, at least 4), its end given
/// as "..." when it does not fit: a long host name in a failure line.
void FtpShortenText(const char* pszText, char* pszShort, size_t nShort);

#endif  // PELMOR_SESSION_FTPSESSION_H
