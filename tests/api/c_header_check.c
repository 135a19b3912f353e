/* Compiled as C99 with -pedantic: the public header is plain C. */
#include "vx_demux_mxf.h"

#include <stdio.h>
#include <string.h>

/* Creates a demultiplexer from zeroed settings and checks the version string its extension query
   returns; any failed step exits with 1. */
int main(void) {
    mxfdmux_settings settings;
    mxfdmux_tt demux;
    mxfdmux_api_ext_query_fn query;
    /* Holds the 12 characters of "15.4.0.20288" and the terminating zero strcmp needs. */
    char version[13];

    memset(&settings, 0, sizeof settings);
    demux = mxfDemuxNew(NULL, NULL, &settings);
    if (!demux) return 1;
    query = mxfDemuxGetAPIExt(1);
    memset(version, 0, sizeof version);
    if (!query || query(4, version) != 0 || strcmp(version, "15.4.0.20288") != 0) return 1;
    mxfDemuxFree(demux);
    printf("C client: %s\n", version);
    return 0;
}
