// The header metadata reader over every real and generated file of the
// shared corpus: the steps of an open up to reference resolution must end
// with one of their results, whatever the file holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "header_test_support.h"
#include "metadata/header_reader.h"
#include "metadata/references.h"

namespace mxf::test {
namespace {

// The error_code overloads turn a missing directory into an empty list rather than an exception,
// and the test turns an empty list into a skip.
std::vector<std::filesystem::path> corpus_files() {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    const std::filesystem::path root(VX_CORPUS_DIR);
    if (!std::filesystem::is_directory(root, error)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
        if (entry.is_regular_file() && entry.path().extension() == ".mxf") files.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting gives the files the same order in each
    // run.
    std::sort(files.begin(), files.end());
    return files;
}

// Compares results by number, so it depends on the order of the enumerators: `highest` admits
// itself and every result numbered below it.
bool in_range(result r, result highest) { return int(r) >= 0 && int(r) <= int(highest); }

TEST(CorpusHeader, EveryFileReadsToAResult) {
    const std::vector<std::filesystem::path> files = corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus at " << VX_CORPUS_DIR;

    std::map<int, int> outcomes;
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        // Each file gets its own library, file structure and parser, so no state carries over from
        // one file to the next.
        library_fixture fx;
        structure_holder file(fx.inst());
        parser_holder parser(fx, path);
        file_reader& reader = parser.reader();
        file->file_size = reader.file_size;

        result start = check_mxf_start(fx.inst(), reader, *file, true);
        EXPECT_TRUE(in_range(start, result::need_data));
        result rip = read_random_index_pack(fx.inst(), reader, *file);
        EXPECT_TRUE(in_range(rip, result::failure));

        result header = read_partition_metadata(fx.inst(), parser.reader(), *file, 0);
        EXPECT_TRUE(in_range(header, result::unusable)) << int(header);
        // An unusable header whose last partition pack declares header bytes is read a second time
        // with incomplete headers accepted. The packs examined here were left in `file` by the
        // first attempt.
        bool open_incomplete =
            header == result::unusable && !file->packs.empty() && file->packs.back()->fields.header_byte_count != 0;
        if (open_incomplete) {
            header_read_options accept;
            accept.accept_incomplete_header = true;
            header = read_partition_metadata(fx.inst(), parser.reader(), *file, 0, accept);
            EXPECT_TRUE(in_range(header, result::unusable)) << int(header);
        }
        // Counts the final result, so a retried file is entered once, under the result of its
        // retry.
        outcomes[int(header)]++;

        // Linking needs a header that read to ok, and the check needs linked metadata, so a file
        // that fails earlier stops there without failing the test.
        if (header == result::ok) {
            result linked = link_header_metadata(fx.inst(), parser->reader, *file);
            EXPECT_TRUE(in_range(linked, result::failure));
            if (linked == result::ok) {
                EXPECT_TRUE(in_range(check_header_metadata(fx.inst(), *file), result::failure));
            }
        }
    }
    // The counts go into the test report as properties; nothing is asserted about them, since they
    // depend on the corpus at hand.
    for (const auto& [code, count] : outcomes) {
        RecordProperty("result_" + std::to_string(code), count);
    }
}

}  // namespace
}  // namespace mxf::test
