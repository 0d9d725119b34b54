// The icon resources of the program, built into it from the pictures in res/.
#pragma once

#include <QIcon>

// The icon with the resource id `id` in all its sizes; a null icon for an id
// that has none.
QIcon LoadIconResource(int id);
