# Stops the agent at $agentExe and takes it off the host: the service is
# stopped and unregistered, any process left is ended and the file deleted.
if (Get-Service -Name WendrelAgent -ErrorAction SilentlyContinue) {
  Stop-Service -Name WendrelAgent -Force -ErrorAction SilentlyContinue
  for ($i = 0; $i -lt 30; $i++) {
    $svc = Get-Service -Name WendrelAgent -ErrorAction SilentlyContinue
    if (-not $svc -or $svc.Status -eq 'Stopped') { break }
    Start-Sleep -Seconds 1
  }
  if (Test-Path -LiteralPath $agentExe) { & $agentExe -uninstall | Out-Null }
}
Get-Process -Name wendrel-agent -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction SilentlyContinue
for ($i = 0; $i -lt 20 -and (Test-Path -LiteralPath $agentExe); $i++) {
  try {
    Remove-Item -LiteralPath $agentExe -Force -ErrorAction Stop
  } catch {
    Start-Sleep -Milliseconds 500
  }
}
