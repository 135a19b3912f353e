// Reference resolution: the strong references of the header metadata
// (16-byte InstanceUIDs, 32-byte package UMIDs; SMPTE ST 377-1 clause 9.5)
// turned into links between the records of one file, and the check that
// the packages behind the material and the essence form complete trees.
//
// Links are plain pointers into the store's lists, whose records never move;
// component_ref and descriptor_ref (structural_records.h) carry a kind with
// each pointer.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "core/result.h"
#include "io/file_reader.h"
#include "klv/partitions.h"
#include "klv/ul.h"
#include "metadata/store.h"

namespace mxf {

// Links packages to tracks, tracks to sequences, sequences to components,
// source clips and essence container data to file packages, file packages
// and multiple descriptors to descriptors. Unresolved references are left
// for the check, except a multiple descriptor's sub-descriptor, which fails
// here. 1 also on an allocation failure (reported).
result link_header_metadata(instance& inst, file_reader& reader, file_structure& file);

// Checks the trees of the material packages and of the file packages that
// essence container data names, and the sub-descriptors of every multiple
// descriptor. The first fault is reported and gives 1.
result check_header_metadata(instance& inst, file_structure& file);

// The descriptor whose InstanceUID is `uid`, searched in the order multiple
// (unless `subdescriptor_mode`), generic picture, CDCI, MPEG video, RGBA,
// JPEG 2000 sub-descriptor, generic sound, wave, AES3, VBI, ANC; AVC and
// HEVC sub-descriptors are never found. `kind` receives its descriptor_kind.
void* find_descriptor(file_structure& file, const mxf_ul& uid, uint32_t& kind, bool subdescriptor_mode);

}  // namespace mxf
