// Reading a Sentinel's answer to "SENTINEL get-master-addr-by-name".
//
// Kept apart from Backend so that every shape of answer (a port as text or as
// an integer, unusable answers) can be checked on real hiredis replies.
#ifndef ZELKFS_METASERVER_BACKEND_MASTER_ADDRESS_H_
#define ZELKFS_METASERVER_BACKEND_MASTER_ADDRESS_H_

#include <hiredis/hiredis.h>

#include <string>

namespace zelkfs {

// When `reply` is an array of at least two elements, its first element, if
// text, replaces *host, and its second, if text (read as a decimal number)
// or an integer, replaces *port. Any other reply (none included) changes
// nothing.
void read_master_address(const redisReply* reply, std::string* host, int* port);

}  // namespace zelkfs

#endif  // ZELKFS_METASERVER_BACKEND_MASTER_ADDRESS_H_
