// The file-system calls under the output-file policy (outputfile.cpp), one
// implementation per platform: filesystem_posix.cpp, filesystem_win32.cpp.
// They answer questions and do single steps; what is written where, and
// when a file is kept or removed, is the policy's business.
#ifndef PELMOR_FRONTEND_FILESYSTEM_H
#define PELMOR_FRONTEND_FILESYSTEM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

class CLocalDir;

/// A file's identity: the device (volume serial) it is on and its number
/// there (inode, file index).  Two names with one identity are one file.
struct CFileIdentity {
    unsigned long long m_nVolume;
    unsigned long long m_nIndex;
};

/// A file name (one part of a path) holds this many bytes at most.
const size_t kMaxName = 255;

/// What names are relative to, as nAt below: kHere for the working
/// directory (names as the user gave them), or a held directory's handle.
extern const intptr_t kHere;

/// The name to use, with *pnAt (the directory's handle), for the entry
/// pszName (one name, no separator) of directory: on POSIX the name itself,
/// on Windows the directory's path joined to it, of which only the name is
/// opened, relative to the handle.  Null when the name holds a separator or
/// there is no memory; free() it.
char* EntryName(const CLocalDir& directory, const char* pszName, intptr_t* pnAt);

/// How many bytes of pszName name its directory, separator included; the
/// base name follows them.
size_t DirectoryLength(const char* pszName);

/// The name pszName leads to when it is a link, followed link by link to
/// the first name that is none (whether a file has it or not), as an open
/// of pszName follows it; null when pszName is no link, or there is no
/// memory.  On Windows: the name of the file a link leads to, as the system
/// names it, and null for a link that leads to no file (under wine the
/// name a dangling link holds cannot be read: CreateForCopy tells).
/// free() it.
char* LinkedName(const char* pszName);

/// Yields 1 when the base name pszBase has the form the platform's
/// temporary files (CreateTemporary) are given.
int IsTemporaryName(const char* pszBase);

/// Yields 1 when the base name pszBase ends in pszSuffix, as the platform
/// compares names (on Windows: in any case, trailing dots and spaces aside).
int EndsWithName(const char* pszBase, const char* pszSuffix);

/// How a target is to be written.
enum ETargetWay {
    kTargetRefused,  // it cannot be written
    kTargetDirect,   // a device or a pipe: written as it is, nothing to keep
    kTargetRename,   // new, or a plain file of ours with one name: may be replaced
    kTargetCopy,     // anything else: gets the new data by a copy into it
    kTargetCreate,   // a dangling link: what it names is created by the copy
    kTargetReplace   // bNoLinks: a plain file with other names (hard links),
                     // replaced by a rename, never written through
};

/// What LookAtTarget learnt of the target that the later steps need.
struct CTargetFacts {
    intptr_t m_nAt;          // what the name is relative to
    int m_bNoLinks;          // a link, or anything but a plain file, is refused
    int m_bExists;
    unsigned long m_nMode;   // POSIX: the old file's mode; Windows: its attributes to keep
    unsigned long m_nGroup;  // POSIX: the old file's group
    void* m_hHeld;           // Windows: the target, open for a copy, or null
};

/// Looks at the name pszTarget itself (a link is not followed) and tells
/// how it is to be written; with bNoLinks, what is not a plain file (or no
/// file) is refused, the target is opened without following a link, and a
/// file with other names is kTargetReplace.  kTargetDirect and kTargetCopy
/// may come with the target open in *ppStream ("wb", not truncated);
/// ReleaseTarget lets go of what else pFacts holds.
ETargetWay LookAtTarget(intptr_t nAt, const char* pszTarget, int bNoLinks, CTargetFacts* pFacts, FILE** ppStream);
void ReleaseTarget(CTargetFacts* pFacts);

/// Creates a new, empty file of the platform's temporary form for the base
/// name pszBase in the directory pszDirectory (its first nDirectory bytes;
/// none for the current one), given the mode or attributes of pFacts; with
/// pszDirectory null, in the user's temporary directory, for this user
/// alone.  Yields it open ("w+b", unbuffered as yet), with its name in
/// *ppszName (malloc'ed) and its identity; or null, *pbNameTooLong set when
/// the name could not be made at all.
FILE* CreateTemporary(intptr_t nAt, const char* pszDirectory, size_t nDirectory, const char* pszBase,
                      const CTargetFacts* pFacts, char** ppszName, CFileIdentity* pIdentity, int* pbNameTooLong);

/// Gives the temporary file what the target has (group and mode; on
/// Windows, checks that it has the target's owner and access list).
/// Yields 1 when a rename of it over the target then keeps all of that.
int TakeIdentityOf(FILE* pTemporary, const char* pszTemporary, const char* pszTarget,
                   const CTargetFacts& facts);

/// After kTargetRename proved to be a copy after all: the target open for
/// the copy, or null with *pbCreate set when the copy is to create it.
/// Yields 0 when it cannot be opened.
int OpenForCopy(const char* pszTarget, CTargetFacts* pFacts, FILE** ppTarget, int* pbCreate);

/// Opens (creating) what pszTarget names, emptied, for the copy.  Where
/// the name a link leads to shows only once it is opened (a dangling link
/// under wine), pfnRefused is asked about that name; a yes leaves it as it
/// was (a file this call made is removed) and yields null.
FILE* CreateForCopy(intptr_t nAt, const char* pszTarget, int bNoLinks, int (*pfnRefused)(const char* pszName));

/// Renames pszFrom over pszTo.
int RenameOver(intptr_t nFromAt, const char* pszFrom, intptr_t nToAt, const char* pszTo);

/// Empties an open file.
int EmptyStream(FILE* pStream);

/// Yields the length of an open file, or -1.
long long StreamLength(FILE* pStream);

/// Sets the modification time of an open file, its data flushed, to
/// nSeconds after 1970 (UTC).
int SetStreamTime(FILE* pStream, long long nSeconds);

/// The modification time (seconds after 1970) of an open file.
int StreamTime(FILE* pStream, long long* pnSeconds);

/// fseek for any size of file; yields 1 when it worked.
int SeekStream(FILE* pStream, long long nOffset, int nWhence);

/// The size and the modification time (seconds after 1970) of pszTarget, a
/// link followed unless bNoFollow, and whether this user owns it (*pbOurs:
/// on POSIX its owner is the effective user; on Windows the process token's
/// user, or the owner the token gives new files); yields 1 when it is a
/// regular file.  With ppFile, that file is also opened for reading into
/// *ppFile (the file looked at, not one put at its name since); yields 0
/// when it cannot be.
int ReadLocalFile(intptr_t nAt, const char* pszTarget, int bNoFollow, long long* pnSize, long long* pnSeconds,
                  int* pbOurs, FILE** ppFile);

/// -c's files.  OpenOwnFile opens an existing file for reading and writing
/// (bWrite) or reading, only when it is a plain file with one name, owned
/// by this user, that no other run holds (it is then held for this one),
/// and the name itself, not a link's target; the stream is at its start.
/// *pbAbsent tells that no file of that name exists.
FILE* OpenOwnFile(intptr_t nAt, const char* pszName, int bWrite, CFileIdentity* pIdentity, int* pbAbsent);

/// Creates the new file pszName for reading and writing, held for this run
/// (another run cannot open it with OpenOwnFile), with the mode or
/// attributes of pFacts (null: for this user alone).
FILE* CreateOwnFile(intptr_t nAt, const char* pszName, const CTargetFacts* pFacts, CFileIdentity* pIdentity);

/// Removes the file pszName (not followed, should it be a link), only when
/// it is the file of identity: one made, or found and checked, by this run.
int RemoveOwnFile(intptr_t nAt, const char* pszName, const CFileIdentity& identity);

/// As the process ends: lets the system go of the file under pStream, which
/// is not used again, without touching the stream (a thread may be inside
/// it), so that a file removed with RemoveOwnFile is gone before the process
/// is.  Windows removes a file only once its last handle is closed, and wine
/// closes the handles of a process that ended only after it has gone.
void ReleaseFileOf(FILE* pStream);


#endif  // PELMOR_FRONTEND_FILESYSTEM_H
