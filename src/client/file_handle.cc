/*
 * Stores the inode and flags; Client::new_handle takes the reference and fills in the lease.
 */
#include "client/file_handle.h"

FileHandle::FileHandle(Inode* inode, int flags) : inode(inode), flags(flags) {}
