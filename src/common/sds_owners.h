// Move-only owners of the storage layer's C handles (URLs, clients, errors,
// directory and registry clients), each freed with the call that belongs to it.
//
// New code uses the storage layer's own C++ face instead, zelksds.hpp
// (zelk::sds::Url, Store, Directory, Registry, Error), which also turns
// GError, gchar** lists and void* callbacks into values and std::function.
// This header stays until src/client and src/metaserver have moved over.
#ifndef ZELKFS_COMMON_SDS_OWNERS_H_
#define ZELKFS_COMMON_SDS_OWNERS_H_

#include <memory>

#include "common/owners.h"
#include "zelksds.h"

namespace zelkfs {

struct UrlFree {
  void operator()(zelk_url_s* url) const { zelk_url_pclean(&url); }
};
using UrlPtr = std::unique_ptr<zelk_url_s, UrlFree>;

struct SdsFree {
  void operator()(zelk_sds_s* sds) const { zelk_sds_pfree(&sds); }
};
using SdsPtr = std::unique_ptr<zelk_sds_s, SdsFree>;

struct SdsErrorFree {
  void operator()(zelk_error_s* err) const { zelk_error_pfree(&err); }
};
using SdsErrorPtr = std::unique_ptr<zelk_error_s, SdsErrorFree>;

struct RegistryClientFree {
  void operator()(zelk_cs_client_s* cs) const { zelk_cs_client__destroy(cs); }
};
using RegistryClientPtr = std::unique_ptr<zelk_cs_client_s, RegistryClientFree>;

struct DirectoryFree {
  void operator()(zelk_directory_s* dir) const { zelk_directory__destroy(dir); }
};
using DirectoryPtr = std::unique_ptr<zelk_directory_s, DirectoryFree>;

}  // namespace zelkfs

#endif  // ZELKFS_COMMON_SDS_OWNERS_H_
