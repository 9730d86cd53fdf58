/*
 * Hands over to the startup code, with the GTK shell factory when built in.
 */
#include "startup/run.hpp"

#ifdef QUORVEL_HAVE_GTK
#include "platform/gtk/gtk_shell.hpp"
#endif

int main(int argc, char** argv) {
#ifdef QUORVEL_HAVE_GTK
    return tarnel::startup::run(argc, argv, tarnel::platform::make_gtk_shell);
#else
    return tarnel::startup::run(argc, argv);
#endif
}
