// Host camera: video service, video channels. The host camera has one
// channel, number 1, whose resolutions are the configuration's
// [video] resolutions ("none" offers an empty set).
#pragma once

#include <glib-object.h>

#include "vdo-map.h"
#include "vdo-types.h"

G_BEGIN_DECLS

#define VDO_TYPE_CHANNEL (vdo_channel_get_type())
G_DECLARE_FINAL_TYPE(VdoChannel, vdo_channel, VDO, CHANNEL, GObject)

// The channel, or NULL with *error set. Release with g_object_unref.
VdoChannel* vdo_channel_get(guint channel_nbr, GError** error);
guint vdo_channel_get_id(VdoChannel* channel);

// The channel's resolutions in the configured order (filter: reserved, pass
// NULL). The set belongs to the caller (g_free). NULL with *error set when the
// configured list cannot be read.
VdoResolutionSet* vdo_channel_get_resolutions(VdoChannel* channel, const VdoMap* filter,
                                              GError** error);

G_END_DECLS
