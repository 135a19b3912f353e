// The plugin libgstvxmxf.so: the element vxmxfdemux.
#include <gst/gst.h>

#include "vxmxfdemux.h"

namespace {

gboolean plugin_init(GstPlugin* plugin) { return vx_mxf_demux_register(plugin); }

}  // namespace

#define PACKAGE "vx_demux_mxf"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vxmxf, "MXF demuxer over the vx_demux_mxf library",
                  plugin_init, VX_GST_VERSION, "Proprietary", "vx_demux_mxf", "https://localhost/vx_demux_mxf")
