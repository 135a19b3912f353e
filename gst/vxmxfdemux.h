// vxmxfdemux: an MXF demuxer element over the vx_demux_mxf library.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define VX_TYPE_MXF_DEMUX (vx_mxf_demux_get_type())
G_DECLARE_FINAL_TYPE(VxMxfDemux, vx_mxf_demux, VX, MXF_DEMUX, GstElement)

// Registers the element (rank secondary) and its tag with `plugin`.
gboolean vx_mxf_demux_register(GstPlugin* plugin);

// The tag that carries the file's start timecode, "HH:MM:SS:FF".
#define VX_TAG_START_TIMECODE "vx-start-timecode"

G_END_DECLS
