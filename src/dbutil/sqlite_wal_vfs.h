#pragma once

// A thin SQLite VFS over the platform's default one that hands each commit's
// write-ahead-log frames to the kernel in one write.
//
// SQLite writes every frame of a commit as two writes (its 24-byte header
// and its page), so a commit of forty pages costs eighty system calls. Over
// this VFS the log file's writes are gathered while they are contiguous and
// written in one call when the commit frame is complete, and before anything
// else touches the file (a read, a sync, a truncation, its size, a lock of
// the shared index, its close). The commit frame is the last one SQLite
// writes before it publishes the commit in the shared index, so every frame
// a reader can be told of is in the file by then; what is durable is
// unchanged (nothing was durable before the log's sync anyway). Every other
// file, and every other call, goes straight to the default VFS.

namespace qmhub::dbutil {

// The name to open connections with (registered on first use, not as the
// default), or nullptr when it could not be registered: the default VFS is
// then used as before.
const char* CoalescingWALVFS();

}  // namespace qmhub::dbutil
