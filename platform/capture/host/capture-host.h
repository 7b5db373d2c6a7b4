// Host camera only: what tests may ask the media-capture stand-in.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Number of streams currently open in this process.
int capture_host_open_streams(void);

#ifdef __cplusplus
}
#endif
