#include "lib/run.hpp"

#ifdef QUORVEL_HAVE_GTK
#include "platform/gtk/gtk_shell.hpp"
#endif

int main(int argc, char** argv) {
#ifdef QUORVEL_HAVE_GTK
    return tarnel::lib::run(argc, argv, tarnel::platform::make_gtk_shell);
#else
    return tarnel::lib::run(argc, argv);
#endif
}
