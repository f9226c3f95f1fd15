#pragma once

#include <glib.h>

// GTK and WebKit objects belong to the UI thread; debug builds check every touch.
#ifndef NDEBUG
#define CASEMENT_ASSERT_UI(runtime) g_assert((runtime).on_ui_thread())
#else
#define CASEMENT_ASSERT_UI(runtime) ((void)0)
#endif
