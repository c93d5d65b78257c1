// What the plug-in framework needs to know about Driftwood Delay before it compiles the format wrappers.
#pragma once

#define DISTRHO_PLUGIN_NAME "Driftwood Delay"
#define DISTRHO_PLUGIN_URI "https://vorlanti.example/plugins/driftwood-delay"
#define DISTRHO_PLUGIN_NUM_INPUTS 2
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_LV2_CATEGORY "lv2:DelayPlugin"
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Delay|Stereo"
#define DISTRHO_PLUGIN_CLAP_ID "example.vorlanti.driftwood-delay"
#define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "delay", "stereo"
