// One large file fetched in ranges over several connections (-j<N>).
#ifndef PELMOR_FRONTEND_PROGRAM_SEGMENTED_H
#define PELMOR_FRONTEND_PROGRAM_SEGMENTED_H

class CFtpSession;
struct CFileResult;
struct COptions;

/// 1 when the options let one file into pszOutput come in ranges: -j of 2
/// or more, a named output, and no -c (which keeps one stream's data).
int SegmentsWorthTrying(const COptions& options, const char* pszOutput);

/// Fetches pszInput into pszOutput in ranges over up to options'
/// connections: pFirst's logon and others like it.  Yields 0 when the file
/// is not for ranges (its size unknown or below two ranges of 4 MiB, an
/// output that is a device, a server that refuses REST: that one said in a
/// line), and the caller retrieves it as one stream; else 1 with
/// *pResult telling how it ended, its lines printed and its record written.
int RetrieveInRanges(CFtpSession* pFirst, const COptions& options, const char* pszInput, const char* pszOutput,
                     CFileResult* pResult);

#endif  // PELMOR_FRONTEND_PROGRAM_SEGMENTED_H
