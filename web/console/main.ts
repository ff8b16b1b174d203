// The console page's script, inlined into vm-console.html by the build.
import { start } from "./page";

start();
