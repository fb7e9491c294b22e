/*
 * Gives the command handlers one signature, so that a CommandFn pointer can hold any of them and
 * be called without knowing which command it is. The Context comes by non-const reference, so a
 * handler may change it, while the Args are read only. A handler declared with other parameters no
 * longer converts to CommandFn.
 */
#pragma once
// Private to qarnbook: the commands, one function each, that main's command table runs.

#include "tools/qarnbook/cli.h"

namespace qarnbook {

using CommandFn = int (*)(Context&, const Args&);
int CmdSetup(Context&, const Args&);
int CmdDemo(Context&, const Args&);
int CmdCreate(Context&, const Args&);
int CmdFolders(Context&, const Args&);
int CmdMkdir(Context&, const Args&);
int CmdRename(Context&, const Args&);
int CmdRmdir(Context&, const Args&);
int CmdEmpty(Context&, const Args&);
int CmdCount(Context&, const Args&);
int CmdList(Context&, const Args&);
int CmdFind(Context&, const Args&);
int CmdShow(Context&, const Args&);
int CmdAdd(Context&, const Args&);
int CmdUpdate(Context&, const Args&);
int CmdDelete(Context&, const Args&);
int CmdMove(Context&, const Args&);
int CmdCopy(Context&, const Args&);
int CmdTag(Context&, const Args&);
int CmdFields(Context&, const Args&);
int CmdMapping(Context&, const Args&);
int CmdImport(Context&, const Args&);
int CmdExport(Context&, const Args&);
int CmdWatch(Context&, const Args&);
int CmdCheck(Context&, const Args&);

}  // namespace qarnbook
