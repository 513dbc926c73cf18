// The data files a build writes, filled piece by piece so that a resource of any size passes through a few fixed
// buffers: a development database's data file (named by the hash of its bytes, which is worked out on the way) and
// a bundle (its decoded bytes cut into 64 KiB blocks, compressed and written block by block). Each file is written
// under a temporary name in its folder and renamed into place once complete and closed without error, so a failed
// build leaves no half file under a final name. Tool's only thread; failures are written to stderr with the file's
// name and the system's error text, and answer false.
#pragma once

#include "build_progress.h"
#include "source_files.h"

#include <filesystem>
#include <vector>

namespace ironfern::data_tool {

// The resource's data file below the database folder output, and its stream file when it has stream data; out_hash
// and out_stream_hash are the hashes that name them (0: no stream file).
bool write_database_resource(const std::filesystem::path &output, const SourceResource &resource, u64 &out_hash,
                             u64 &out_stream_hash, BuildProgress &progress);

// One record of a bundle: the resource's type and name ids and its bytes.
struct BundleRecord {
    u64 type, name;
    const SourceResource *resource;
};

// A bundle holding the package listing and one record per resource, in the order given, and its ".stream" companion
// holding their stream data when any has some.
bool write_bundle(const std::filesystem::path &path, const std::vector<u8> &listing,
                  const std::vector<BundleRecord> &records, BuildProgress &progress);

} // namespace ironfern::data_tool
