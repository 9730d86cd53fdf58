// A user database that answers look-ups by name or id but lists nobody, as LDAP, SSSD or
// winbind do with enumeration off: loaded with LD_PRELOAD, every walk of users and groups ends
// at once. Look-ups (getpwuid, getgrgid...) are the system's own.
#include <cerrno>

#include <grp.h>
#include <pwd.h>

extern "C" {

void setpwent() {}
void endpwent() {}
passwd* getpwent() {
    errno = ENOENT;
    return nullptr;
}
int getpwent_r(passwd*, char*, size_t, passwd** result) {
    *result = nullptr;
    return ENOENT;
}

void setgrent() {}
void endgrent() {}
group* getgrent() {
    errno = ENOENT;
    return nullptr;
}
int getgrent_r(group*, char*, size_t, group** result) {
    *result = nullptr;
    return ENOENT;
}

}
