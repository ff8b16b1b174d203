# Takes the Wendrel agent off this host. The folder C:\wendrel with its
# certificates, the CA in the machine's root store and the agent's log stay.
$ErrorActionPreference = 'Stop'
$agentExe = 'C:\wendrel\wendrel-agent.exe'
@@1@@
if (Get-Service -Name WendrelAgent -ErrorAction SilentlyContinue) {
  throw 'WendrelAgent service still present after uninstall -- it may be held by another process.'
}
Write-Output 'RESULT=OK'
