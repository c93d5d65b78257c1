// What the plug-in framework needs to know about Ember Saturator before it compiles the format wrappers.
#pragma once

#define DISTRHO_PLUGIN_NAME "Ember Saturator"
#define DISTRHO_PLUGIN_URI "https://vorlanti.example/plugins/ember-saturator"
#define DISTRHO_PLUGIN_NUM_INPUTS 2
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_LV2_CATEGORY "lv2:DistortionPlugin"
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Distortion|Stereo"
#define DISTRHO_PLUGIN_CLAP_ID "example.vorlanti.ember-saturator"
#define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "distortion", "stereo"
